/*
 * Writes and reads a board's 64-bit serial number, with the storage chosen by system identifier:
 * an I2C EEPROM, least significant byte first, or a sector of the FPGA flash, most significant
 * byte first. write_serial and read_serial are the commands, and read_stored_serial gives the
 * number without printing it. The storage is noted in the board's record before the device is
 * accessed, so a failed operation still tells where it was aimed. An EEPROM write succeeds only
 * when the bytes read back equal; a flash write goes through FlashCmd with a journal for the bytes
 * kept around the record.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

#include "boards/utils/flash_cmd.h"
#include "devices/others/i2c_eeprom.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/journal_guard.h"
#include "firmware_updater/run_report.h"
#include "firmware_updater/serial_text.h"
#include "usb/phase_time.h"
#include "usb/retries.h"
#include "usb/stop_request.h"

namespace {

// Counted in 4096-byte sectors: the record starts at byte 600 * 4096 = 2457600 of the FPGA flash.
constexpr long serial_record_sector = 600;
constexpr unsigned serial_size = 8;

bool serial_in_eeprom(std::uint16_t system_id) { return system_id == 0x30 || system_id == 0x31; }
bool serial_in_flash_record(std::uint16_t system_id) { return system_id == 0x23; }

void log_eeprom_line(const UpdaterOptions& options) {
    // The cast makes the address print as a number; a byte type would be streamed as a character.
    UPDATER_LOG(Info) << Lumora::noSeparator << "Using EEPROM address 0x" << std::hex
                      << static_cast<unsigned>(options.eeprom_address) << " (Tavik " << options.board_revision
                      << ")";
}

// The EEPROM keeps the serial number least significant byte first.
std::uint64_t eeprom_serial_value(const std::vector<unsigned char>& bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < serial_size; ++i) {
        // Widened before the shift, which reaches 56 bits on the last byte. Stored bytes d2 04 00
        // ... give 0xd2 | 0x04 << 8 = 0x4d2. The caller makes sure that eight bytes are there.
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// Where the serial number lives, for the board's record; its value once it is known.
// A read after a write is its read-back: the record says what was written.
void note_serial_storage(const UpdaterOptions& options, std::uint16_t system_id, bool written) {
    RunRecord* record = filling_record();
    if (record == nullptr || (!written && record->serial && record->serial->written)) {
        return;
    }
    // A fresh entry replaces the whole old one, so a value has to be noted after this call, not
    // before it.
    SerialFacts serial;
    serial.written = written;
    if (serial_in_eeprom(system_id)) {
        serial.storage = "eeprom";
        serial.i2c_address = options.eeprom_address;
    } else {
        // Everything that is not an EEPROM system lands here, so callers first check that the
        // identifier is a known one.
        serial.storage = "flash-record";
        serial.sector = serial_record_sector;
    }
    record->serial = serial;
}

// Does nothing until note_serial_storage has made the entry, or when no record is being filled.
void note_serial(const std::string& value) {
    if (RunRecord* record = filling_record(); record != nullptr && record->serial) {
        record->serial->value = value;
    }
}

void note_serial_read(std::uint64_t value) {
    if (RunRecord* record = filling_record(); record != nullptr && record->serial && !record->serial->written) {
        record->serial->value = "0x" + serial_hex_digits(value);
    }
}

// The log line is for a person and obeys the threshold; the number alone on
// standard output is for a script (SERIAL=$(lumora_cx3_updater --usb-read-serial -q)).
// One of several boards keeps it for the lines of all, in port order.
// With --json the number goes into the board's result instead.
void report_serial_value(DeviceSelection& selection, std::uint64_t value) {
    UPDATER_LOG(Info) << Lumora::noSeparator << "Serial number read is: 0x" << serial_hex_digits(value);
    if (run_report() != nullptr && run_report()->json()) {
        return;
    }
    if (selection.one_of_several) {
        selection.serial_read = "0x" + serial_hex_digits(value);
    } else {
        std::cout << "0x" << serial_hex_digits(value) << std::endl;
    }
}

// An acknowledged write may still have stored other bytes: only reading them
// back tells.
bool serial_reads_back(I2cEeprom& eeprom, libusb_device_handle* handle, const std::vector<unsigned char>& written) {
    // Named, so that it lives until the return and covers the read below; an unnamed temporary
    // would end at once.
    const usb::VerifyingReads verifying;
    std::vector<unsigned char> stored;
    unsigned int received = 0;
    // A read can succeed and still deliver fewer bytes, so the count is checked besides the
    // status.
    if (eeprom.read(handle, 0, stored, serial_size, &received) != 0 || received < serial_size) {
        UPDATER_LOG(Error) << "The serial number could not be read back from the EEPROM to check the write.";
        return false;
    }
    // Both vectors are in EEPROM order, so they compare directly. Only a difference is noted as
    // verify_mismatch; a failed read has returned above without that class.
    if (stored != written) {
        note_failure(FailureClass::verify_mismatch);
        UPDATER_LOG(Error) << Lumora::noSeparator << "The EEPROM holds serial number 0x"
                           << serial_hex_digits(eeprom_serial_value(stored)) << " after writing 0x"
                           << serial_hex_digits(eeprom_serial_value(written)) << ".";
        return false;
    }
    return true;
}

// Eight bytes in one page: written again whole, they hold the same.
bool write_checked_serial(I2cEeprom& eeprom, libusb_device_handle* handle, std::vector<unsigned char>& bytes) {
    // The loop has no limit of its own: it ends when the bytes read back equal or when
    // usb::retry_warning gives no warning, which means no further try. A read-back that fails
    // repeats the write too, not just the read. Tries are numbered from 1.
    for (int retry = 1;; ++retry) {
        const bool sent = eeprom.write(handle, 0, bytes) == 0;
        if (sent && serial_reads_back(eeprom, handle, bytes)) {
            return true;
        }
        const auto warning = usb::retry_warning(handle, retry, "the EEPROM serial number write",
                                                sent ? "it did not read back as written" : "the write failed");
        if (!warning) {
            return false;
        }
        UPDATER_LOG(Warning) << Lumora::noSeparator << *warning;
    }
}

int write_serial_to_eeprom(const UpdaterOptions& options, DeviceSelection& selection,
                           std::vector<unsigned char> bytes) {
    log_eeprom_line(options);
    I2cEeprom eeprom(options.eeprom_address);
    // The bytes arrive most significant first, so 0x4d2 comes in as 00 ... 04 d2 and goes out as
    // d2 04 00 ... . The vector is taken by value because it is turned in place.
    std::reverse(bytes.begin(), bytes.end());
    if (!write_checked_serial(eeprom, selection.handle, bytes)) {
        UPDATER_LOG(Error) << "Error while accesing EEPROM to write serial number.";
        UPDATER_LOG(Error) << "Serial number write operation failed.";
        return 1;
    }
    UPDATER_LOG(Info) << "Done";
    return 0;
}

int write_serial_record(DeviceSelection& selection, const std::vector<unsigned char>& bytes, FlashCmd& commands) {
    int errors = 0;
    const int result = commands.flash_serial(selection.handle, &errors, serial_record_sector, bytes);
    // Tested before the errors, so that a requested stop returns its own exit status and is not
    // logged as a failed write.
    if (result == FlashCmd::stopped) {
        return usb::stop_exit_status();
    }
    // The error count matters even when the result is 0: either one fails the run.
    if (result != 0 || errors > 0) {
        // The flash layer may have said why only in Warnings, which -q hides.
        UPDATER_LOG(Error) << "Error while writing serial number to flash.";
        UPDATER_LOG(Error) << "Serial number write operation failed.";
        return 1;
    }
    return 0;
}

// A journal the flash left is named last: the run's first Error line says what went wrong.
int write_serial_to_flash_record(DeviceSelection& selection, const std::vector<unsigned char>& bytes) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    std::string journal_left;
    // Set before the write, because the erase around the record also takes neighbouring bytes that
    // have to be put back. journal_left is looked at only after the write, and the status does not
    // depend on it.
    commands.kept_bytes_guard = journal_guard(FlashImage::fpga, commands.sector_size, selection, journal_left);
    const int status = write_serial_record(selection, bytes, commands);
    report_journal_left(journal_left, selection);
    return status;
}

std::optional<std::uint64_t> read_serial_from_eeprom(const UpdaterOptions& options, DeviceSelection& selection) {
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
        return std::nullopt;
    }
    return eeprom_serial_value(buffer);
}

// The record holds the serial most significant byte first at the start of
// its sector, as the write put it there.
std::optional<std::uint64_t> read_serial_from_flash_record(DeviceSelection& selection) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    std::vector<unsigned char> sector;
    long errors = 0;
    if (!commands.read_sector(selection.handle, serial_record_sector, sector, errors)) {
        UPDATER_LOG(Error) << "Error while reading serial number from flash.";
        UPDATER_LOG(Error) << "Serial number read operation failed.";
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < serial_size; ++i) {
        // Each step moves the earlier bytes up by eight bits: ... 04 d2 gives 0x04, then 0x04 << 8
        // | 0xd2 = 0x4d2.
        value = (value << 8) | sector[i];
    }
    return value;
}

}  // namespace

int write_serial(const UpdaterOptions& options, const SerialNumber& serial, DeviceSelection& selection) {
    UPDATER_LOG(Info) << "Writing serial" << serial.digits;
    if (serial_in_eeprom(selection.system_id) || serial_in_flash_record(selection.system_id)) {
        // Storage and value are noted before the write, so the record names the intended number
        // even if the write fails.
        note_serial_storage(options, selection.system_id, true);
        std::string digits = serial.digits;
        // The record gets lower-case digits, while the log line above keeps the case as typed. The
        // lambda takes unsigned char because std::tolower is undefined for negative values.
        std::transform(digits.begin(), digits.end(), digits.begin(), [](unsigned char c) { return std::tolower(c); });
        note_serial("0x" + digits);
    }
    if (serial_in_eeprom(selection.system_id)) {
        return write_serial_to_eeprom(options, selection, serial.bytes);
    }
    if (serial_in_flash_record(selection.system_id)) {
        return write_serial_to_flash_record(selection, serial.bytes);
    }
    note_failure(FailureClass::unknown_system);
    UPDATER_LOG(Error) << "Error while flashing Serial : Unknown system";
    return 1;
}

// An empty result means a failed read or an unknown system, both already logged here or below.
// Zero is a valid serial number and comes back as a value.
std::optional<std::uint64_t> read_stored_serial(const UpdaterOptions& options, DeviceSelection& selection) {
    if (serial_in_eeprom(selection.system_id) || serial_in_flash_record(selection.system_id)) {
        note_serial_storage(options, selection.system_id, false);
    }
    std::optional<std::uint64_t> value;
    if (serial_in_eeprom(selection.system_id)) {
        value = read_serial_from_eeprom(options, selection);
    } else if (serial_in_flash_record(selection.system_id)) {
        value = read_serial_from_flash_record(selection);
    } else {
        note_failure(FailureClass::unknown_system);
        UPDATER_LOG(Error) << "Error while reading Serial : Unknown system";
    }
    if (value) {
        note_serial_read(*value);
    }
    return value;
}

int read_serial(const UpdaterOptions& options, DeviceSelection& selection) {
    const auto value = read_stored_serial(options, selection);
    // Tests whether there is a value, not the number itself: a stored serial number of 0 is
    // reported and the status is 0.
    if (!value) {
        return 1;
    }
    report_serial_value(selection, *value);
    return 0;
}
