// Command sets and the sector primitives every flash operation rests on.

#include "boards/utils/flash_cmd.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>

#include "boards/utils/flash_busy_limit.h"
#include "boards/utils/flash_poll_pacing.h"
#include "boards/utils/flash_requests.h"
#include "log/logging.h"
#include "usb/link_state.h"

FlashCmd FlashCmd::fx3_command_set() { return FlashCmd{}; }

FlashCmd FlashCmd::fpga_command_set() {
    FlashCmd commands;
    commands.write_request = 0xC5;
    commands.read_request = 0xC6;
    commands.erase_request = 0xC7;
    commands.status_request = 0xC7;
    commands.sector_size = 4096;
    commands.erase_sector_size = 65536;
    commands.test_sector = 600;
    return commands;
}

std::uint64_t FlashCmd::addressable_bytes() const {
    return static_cast<std::uint64_t>(addressable_sectors) * static_cast<std::uint64_t>(sector_size);
}

void FlashCmd::pad_to_whole_sectors(std::vector<unsigned char>& image) const {
    const auto size = static_cast<std::size_t>(sector_size);
    image.resize((image.size() + size - 1) / size * size, 0x00);
}

bool FlashCmd::wait_for_status(libusb_device_handle* handle) { return wait_for_status(handle, nullptr); }

BusyKind FlashCmd::erase_busy() const { return BusyKind{erase_request, typical_erase_busy, erase_step_permille}; }

BusyKind FlashCmd::write_busy() const {
    constexpr std::int32_t page_size = 256;
    return BusyKind{write_request, typical_page_busy * ((sector_size + page_size - 1) / page_size),
                    write_step_permille};
}

// The requests when the flash is due (flash_poll_pacing.h). A flash that
// stays busy beyond the limit is wedged, and its board is lost to every later
// request. Without a kind, nothing is learned, and the requests come at the
// pacing for a chip slower than any seen.
bool FlashCmd::wait_for_status(libusb_device_handle* handle, const BusyKind* kind) {
    const FlashPollClock& clock = flash_poll_clock();
    const PollDuration limit = std::chrono::milliseconds(flash_busy_limit_ms());
    const PollDuration start = clock.now();
    const PollSchedule schedule = kind != nullptr ? poll_schedule(*kind) : PollSchedule{};
    // The times the requests were due, not when a sleep that overran (a loaded
    // host) let them go: what the chip is learned from, and what the next ones
    // are timed by.
    PollDuration due = std::min(schedule.first, limit);
    BusyTrace trace;
    for (;;) {
        const bool paused = pause_until(clock, start + due);
        unsigned char status = 0;
        const int result = flash_requests::read_status(handle, *this, status);
        if (result <= 0) {
            if (!usb::link_lost(handle)) {
                LUMORA_HAL_LOG(Error) << "Error reading status :" << libusb_error_name(result);
            }
            return false;
        }
        if (status == 0) {
            if (kind != nullptr) {
                trace.ready(*kind, schedule, due, paused);
            }
            return true;
        }
        const PollDuration waited = clock.now() - start;
        if (waited > limit) {
            usb::mark_link_lost(handle, usb::LinkLoss::flash_busy);
            return false;
        }
        trace.busy(due, paused);
        due = next_poll(schedule, due, waited);
    }
}

bool FlashCmd::read_sector(libusb_device_handle* handle, int sector, std::vector<unsigned char>& data,
                           long& errors, ReadFailure failure) {
    LUMORA_HAL_LOG(Trace) << "Read sector" << sector;
    // What did not arrive reads as zero rather than as stale bytes.
    data.assign(static_cast<std::size_t>(sector_size), 0);
    const int result = flash_requests::read_sector(handle, *this, sector, data.data());
    if (result == sector_size) {
        return true;
    }
    // A lost board is reported once, by the operation that it ends.
    if (!usb::link_lost(handle)) {
        const std::string reason = result <= 0 ? std::string(libusb_error_name(result))
                                               : "sector " + std::to_string(sector) + " gave " +
                                                     std::to_string(result) + " bytes";
        if (failure == ReadFailure::warning) {
            LUMORA_HAL_LOG(Warning) << "Error read :" << reason;
        } else {
            LUMORA_HAL_LOG(Error) << "Error read :" << reason;
        }
    }
    ++errors;
    return false;
}

void FlashCmd::erase_sector(libusb_device_handle* handle, int erase_sector_index, long& errors) {
    LUMORA_HAL_LOG(Trace) << "Erase sector" << erase_sector_index;
    const int result = flash_requests::erase_sector(handle, *this, erase_sector_index);
    if (result < 0) {
        if (!usb::link_lost(handle)) {
            LUMORA_HAL_LOG(Warning) << "Error erase :" << libusb_error_name(result);
        }
        ++errors;
    }
    // Even a refused erase may have started one: let the flash settle either way.
    if (!await_ready(handle, erase_busy())) {
        ++errors;
    }
}

bool FlashCmd::write_sector_over_erased_offset(libusb_device_handle* handle, int sector,
                                               std::vector<unsigned char>& data, unsigned long offset,
                                               long& errors) {
    return write_erased_sector(handle, sector, data, offset, errors, WriteReport::logged);
}

bool FlashCmd::write_erased_sector(libusb_device_handle* handle, int sector, std::vector<unsigned char>& data,
                                   unsigned long offset, long& errors, WriteReport report) {
    const auto size = static_cast<unsigned long>(sector_size);
    if (data.size() < size || offset > data.size() - size) {
        LUMORA_HAL_LOG(Error) << "Error write : not enough datas to fill a sector";
        ++errors;
        return false;
    }
    if (report == WriteReport::logged) {
        LUMORA_HAL_LOG(Info) << "Write sector" << sector;
    }
    const int result = flash_requests::write_sector(handle, *this, sector, data.data() + offset);
    const bool sent = result > 0;
    if (!sent) {
        if (!usb::link_lost(handle)) {
            if (report == WriteReport::serial_record) {
                LUMORA_HAL_LOG(Warning) << "Error writing :" << libusb_error_name(result);
            } else {
                LUMORA_HAL_LOG(Error) << "Error write :" << libusb_error_name(result);
            }
        }
        ++errors;
        // The serial record's writer awaits the flash even so: a refused request may have started a write.
        if (report != WriteReport::serial_record) {
            return false;
        }
    }
    if ((sent || !usb::link_lost(handle)) && !await_ready(handle, write_busy())) {
        ++errors;
    }
    return sent;
}

bool FlashCmd::write_sector_over_erased(libusb_device_handle* handle, int sector,
                                        std::vector<unsigned char>& data, long& errors) {
    return write_sector_over_erased_offset(handle, sector, data, 0, errors);
}
