#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <vector>

#include <libusb.h>

#include "boards/utils/flash_cmd.h"
#include "boards/utils/flash_requests.h"
#include "devices/others/i2c_eeprom.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/serial_text.h"

namespace {

constexpr long serial_record_sector = 600;
constexpr unsigned serial_size = 8;

bool serial_in_eeprom(std::uint16_t system_id) { return system_id == 0x30 || system_id == 0x31; }
bool serial_in_flash_record(std::uint16_t system_id) { return system_id == 0x23; }

void log_eeprom_line(const UpdaterOptions& options) {
    UPDATER_LOG(Info) << Lumora::noSeparator << "Using EEPROM address 0x" << std::hex
                      << static_cast<unsigned>(options.eeprom_address) << " (Tavik " << options.board_revision
                      << ")";
}

void log_serial_value(std::uint64_t value) {
    UPDATER_LOG(Info) << Lumora::noSeparator << "Serial number read is: 0x" << std::hex << std::setw(16)
                      << std::setfill('0') << static_cast<unsigned long>(value);
}

int write_serial_to_eeprom(const UpdaterOptions& options, DeviceSelection& selection,
                           std::vector<unsigned char> bytes) {
    log_eeprom_line(options);
    I2cEeprom eeprom(options.eeprom_address);
    std::reverse(bytes.begin(), bytes.end());
    if (eeprom.write(selection.handle, 0, bytes) != 0) {
        UPDATER_LOG(Error) << "Error while accesing EEPROM to write serial number.";
        UPDATER_LOG(Error) << "Serial number write operation failed.";
        return 1;
    }
    UPDATER_LOG(Info) << "Done";
    return 0;
}

int write_serial_to_flash_record(DeviceSelection& selection, const std::vector<unsigned char>& bytes) {
    int errors = 0;
    const int result = FlashCmd::fpga_command_set().flash_serial(selection.handle, &errors, serial_record_sector,
                                                                  bytes);
    return result != 0 || errors > 0 ? 1 : 0;
}

int read_serial_from_eeprom(const UpdaterOptions& options, DeviceSelection& selection) {
    log_eeprom_line(options);
    I2cEeprom eeprom(options.eeprom_address);
    std::vector<unsigned char> buffer;
    unsigned int received = 0;
    const int result = eeprom.read(selection.handle, 0, buffer, serial_size, &received);
    // A short answer would show zeros as if they were the serial number.
    if (result == 0 && received < serial_size) {
        UPDATER_LOG(Error) << "The EEPROM sent" << received << "of" << serial_size << "serial number bytes.";
    }
    if (result != 0 || received < serial_size) {
        UPDATER_LOG(Error) << "Error while accesing EEPROM to read serial number.";
        UPDATER_LOG(Error) << "Serial number read operation failed.";
        return 1;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < serial_size; ++i) {
        value |= static_cast<std::uint64_t>(buffer[i]) << (8 * i);
    }
    log_serial_value(value);
    return 0;
}

// The record holds the serial most significant byte first at the start of
// its sector, as the write put it there.
int read_serial_from_flash_record(DeviceSelection& selection) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    std::vector<unsigned char> sector(static_cast<std::size_t>(commands.sector_size), 0);
    // Read directly, not through FlashCmd::read_sector, which takes a short answer for a
    // whole sector: zeros in place of the record's bytes would pass for the serial number.
    const int result = flash_requests::read_sector(selection.handle, commands, serial_record_sector, sector.data());
    if (result < static_cast<int>(serial_size)) {
        if (result <= 0) {
            UPDATER_LOG(Error) << "Flash read error:" << libusb_error_name(result);
        } else {
            UPDATER_LOG(Error) << "The flash sent" << result << "of" << serial_size << "serial number bytes.";
        }
        UPDATER_LOG(Error) << "Error while reading serial number from flash.";
        UPDATER_LOG(Error) << "Serial number read operation failed.";
        return 1;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < serial_size; ++i) {
        value = (value << 8) | sector[i];
    }
    log_serial_value(value);
    return 0;
}

}  // namespace

int write_serial(const UpdaterOptions& options, DeviceSelection& selection) {
    const auto decoded = decode_serial_text(options.usb_write_serial);
    if (const auto* error = std::get_if<SerialTextError>(&decoded)) {
        if (*error == SerialTextError::TooLong) {
            UPDATER_LOG(Error) << "Error while flashing Serial : Serial must be 64Bits max";
        } else {
            UPDATER_LOG(Error) << "Error while flashing Serial: serial must only contains Hexadecimal characters";
        }
        return 1;
    }
    const auto& serial = std::get<SerialNumber>(decoded);
    UPDATER_LOG(Info) << "Writing serial" << serial.digits;
    if (serial_in_eeprom(selection.system_id)) {
        return write_serial_to_eeprom(options, selection, serial.bytes);
    }
    if (serial_in_flash_record(selection.system_id)) {
        return write_serial_to_flash_record(selection, serial.bytes);
    }
    UPDATER_LOG(Error) << "Error while flashing Serial : Unknown system";
    return 1;
}

int read_serial(const UpdaterOptions& options, DeviceSelection& selection) {
    if (serial_in_eeprom(selection.system_id)) {
        return read_serial_from_eeprom(options, selection);
    }
    if (serial_in_flash_record(selection.system_id)) {
        return read_serial_from_flash_record(selection);
    }
    UPDATER_LOG(Error) << "Error while reading Serial : Unknown system";
    return 1;
}
