#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <libusb.h>

#include "boards/utils/flash_cmd.h"
#include "devices/others/i2c_eeprom.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/serial_text.h"
#include "usb/retries.h"
#include "usb/stop_request.h"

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

// The EEPROM keeps the serial number least significant byte first.
std::uint64_t eeprom_serial_value(const std::vector<unsigned char>& bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < serial_size; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

std::string hex_digits(std::uint64_t value) {
    std::ostringstream digits;
    digits << std::hex << std::setw(16) << std::setfill('0') << value;
    return digits.str();
}

// The log line is for a person and obeys the threshold; the number alone on
// standard output is for a script (SERIAL=$(lumora_cx3_updater --usb-read-serial -q)).
// One of several boards keeps it for the lines of all, in port order.
void report_serial_value(DeviceSelection& selection, std::uint64_t value) {
    UPDATER_LOG(Info) << Lumora::noSeparator << "Serial number read is: 0x" << hex_digits(value);
    if (selection.one_of_several) {
        selection.serial_read = "0x" + hex_digits(value);
    } else {
        std::cout << "0x" << hex_digits(value) << std::endl;
    }
}

// An acknowledged write may still have stored other bytes: only reading them
// back tells.
bool serial_reads_back(I2cEeprom& eeprom, libusb_device_handle* handle, const std::vector<unsigned char>& written) {
    std::vector<unsigned char> stored;
    unsigned int received = 0;
    if (eeprom.read(handle, 0, stored, serial_size, &received) != 0 || received < serial_size) {
        UPDATER_LOG(Error) << "The serial number could not be read back from the EEPROM to check the write.";
        return false;
    }
    if (stored != written) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "The EEPROM holds serial number 0x"
                           << hex_digits(eeprom_serial_value(stored)) << " after writing 0x"
                           << hex_digits(eeprom_serial_value(written)) << ".";
        return false;
    }
    return true;
}

// Eight bytes in one page: written again whole, they hold the same.
bool write_checked_serial(I2cEeprom& eeprom, libusb_device_handle* handle, std::vector<unsigned char>& bytes) {
    for (int retry = 1;; ++retry) {
        const bool sent = eeprom.write(handle, 0, bytes) == 0;
        if (sent && serial_reads_back(eeprom, handle, bytes)) {
            return true;
        }
        const std::string failure =
            usb::failure_text(handle, sent ? "it did not read back as written" : "the write failed");
        if (!usb::may_retry(handle, retry)) {
            return false;
        }
        UPDATER_LOG(Warning) << Lumora::noSeparator
                             << usb::retry_text("the EEPROM serial number write", retry, failure);
    }
}

int write_serial_to_eeprom(const UpdaterOptions& options, DeviceSelection& selection,
                           std::vector<unsigned char> bytes) {
    log_eeprom_line(options);
    I2cEeprom eeprom(options.eeprom_address);
    std::reverse(bytes.begin(), bytes.end());
    if (!write_checked_serial(eeprom, selection.handle, bytes)) {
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
    if (result == FlashCmd::stopped) {
        return usb::stop_exit_status();
    }
    if (result != 0 || errors > 0) {
        // The flash layer may have said why only in Warnings, which -q hides.
        UPDATER_LOG(Error) << "Error while writing serial number to flash.";
        UPDATER_LOG(Error) << "Serial number write operation failed.";
        return 1;
    }
    return 0;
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
    report_serial_value(selection, eeprom_serial_value(buffer));
    return 0;
}

// The record holds the serial most significant byte first at the start of
// its sector, as the write put it there.
int read_serial_from_flash_record(DeviceSelection& selection) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    std::vector<unsigned char> sector;
    long errors = 0;
    if (!commands.read_sector(selection.handle, serial_record_sector, sector, errors)) {
        UPDATER_LOG(Error) << "Error while reading serial number from flash.";
        UPDATER_LOG(Error) << "Serial number read operation failed.";
        return 1;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < serial_size; ++i) {
        value = (value << 8) | sector[i];
    }
    report_serial_value(selection, value);
    return 0;
}

}  // namespace

int write_serial(const UpdaterOptions& options, const SerialNumber& serial, DeviceSelection& selection) {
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
