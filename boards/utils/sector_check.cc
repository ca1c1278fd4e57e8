#include "boards/utils/sector_check.h"

#include <algorithm>

#include "log/logging.h"
#include "usb/link_state.h"
#include "usb/phase_time.h"

namespace {

bool matches_data(const std::vector<unsigned char>& read_back, const std::vector<unsigned char>& data,
                  std::size_t offset, std::size_t sector_size) {
    const std::size_t available = std::min(sector_size, data.size() - offset);
    const auto written = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return available == sector_size && read_back.size() == sector_size &&
           std::equal(read_back.begin(), read_back.end(), written);
}

}  // namespace

SectorCheck check_sector(FlashCmd& commands, libusb_device_handle* handle, int sector,
                         const std::vector<unsigned char>& data, std::size_t offset, long& errors,
                         std::vector<unsigned char>& read_back, FlashCmd::ReadFailure failure) {
    const bool complete =
        !usb::link_lost(handle) && commands.read_sector(handle, sector, read_back, errors, failure);
    if (usb::link_lost(handle)) {
        return SectorCheck::board_lost;
    }
    const bool holds =
        complete && matches_data(read_back, data, offset, static_cast<std::size_t>(commands.sector_size));
    return holds ? SectorCheck::holds : SectorCheck::differs;
}

bool read_back_checked(FlashCmd& commands, libusb_device_handle* handle, int sector,
                       const std::vector<unsigned char>& data, std::size_t offset, long& operation_errors,
                       int* errors) {
    const usb::VerifyingReads verifying;
    std::vector<unsigned char> read_back;
    const SectorCheck check = check_sector(commands, handle, sector, data, offset, operation_errors, read_back);
    if (check == SectorCheck::differs) {
        LUMORA_HAL_LOG(Warning) << "Bad flash";
        ++operation_errors;
        ++*errors;
    }
    return check != SectorCheck::board_lost;
}
