/*
 * Builds the operations that a fault sweep runs: for each id, the board's contents beforehand, the
 * command line with its input files, the regions that may change and the exact contents expected
 * after success. make_operation picks a builder, which fills old memories with pattern bytes,
 * copies them to the intended state and then edits only what the operation should store. Reads and
 * the RAM load leave both states equal and describe their result in other fields. Because the
 * patterns depend only on size and seed, expected serial numbers can be computed from the old
 * contents instead of being written out. resolved_arguments later turns an operation into real
 * arguments on a bench.
 */
#include "testing/fault_sweeps/sweep_operations.h"

#include <algorithm>
#include <cstdio>

#include "testing/virtual_board/spi_flash.h"

namespace fault_sweeps {
namespace {

// Target regions are counted in erase sectors, while the two smaller sizes below set how far an
// image is padded with zeros. One erase sector holds 16 FPGA sectors or 256 firmware sectors.
constexpr std::size_t kEraseSector = 64 * 1024;
constexpr std::size_t kFpgaSector = 4096;
constexpr std::size_t kFirmwareSector = 256;
// The serial record: FPGA sector 600, in erase sector 37.
constexpr std::size_t kRecordAddress = 600 * kFpgaSector;
// The integer division rounds down to the start of the erase sector: 2,457,600 / 65,536 gives 37,
// so the sector starts at 2,424,832 and the record lies 32,768 bytes into it.
constexpr std::size_t kRecordEraseSector = kRecordAddress / kEraseSector * kEraseSector;

// Old contents: the first `erase_sectors` erase sectors of both flashes and the whole
// EEPROM hold data, so that a stray erase or write anywhere near a target shows.
BoardMemories old_contents(std::size_t erase_sectors) {
    // The copies below are not bounds-checked, so erase_sectors must fit in both flashes. Each
    // memory gets its own seed, so that data landing in the wrong memory also differs from what
    // was there.
    BoardMemories memories = blank_memories();
    const Bytes fw = pattern_bytes(erase_sectors * kEraseSector, 11);
    const Bytes fpga = pattern_bytes(erase_sectors * kEraseSector, 22);
    std::copy(fw.begin(), fw.end(), memories.firmware_flash.begin());
    std::copy(fpga.begin(), fpga.end(), memories.fpga_flash.begin());
    memories.eeprom = pattern_bytes(memories.eeprom.size(), 33);
    return memories;
}

// What a flash holds after an image was written from sector 0: the image, zeros up to
// a whole sector, everything after it as it was.
void place_image(Bytes& flash, const Bytes& image, std::size_t sector_size) {
    // Rounds up to whole sectors: 778 bytes with 256-byte sectors become 1,024, and an exact
    // multiple stays as it is. The padded size must not exceed the flash. The fill has to come
    // before the copy, since it covers the image's own range too.
    const std::size_t padded = (image.size() + sector_size - 1) / sector_size * sector_size;
    std::fill(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(padded), 0x00);
    std::copy(image.begin(), image.end(), flash.begin());
}


std::string hex16(std::uint64_t value) {
    // Sixteen digits and the terminating NUL. Leading zeros are kept, so the text has the same
    // length for every value.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The byte at the lowest address becomes the most significant, the order of the flash record. All
// eight bytes from `at` must exist, as nothing checks the range.
std::uint64_t big_endian_at(const Bytes& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = (value << 8) | bytes[at + i];
    }
    return value;
}

std::uint64_t little_endian_at(const Bytes& bytes, std::size_t at) {
    std::uint64_t value = 0;
    // The test compares before it decrements, so the body sees 7 down to 0 and the unsigned index
    // never wraps inside it. Bytes 10 32 54 76 98 ba dc fe give 0xfedcba9876543210.
    for (std::size_t i = 8; i-- > 0;) {
        value = (value << 8) | bytes[at + i];
    }
    return value;
}

Operation serial_to_flash_record() {
    Operation op;
    op.name = "serial write to the flash record";
    // Busy answers make the serial writer's own status polling part of the sweep.
    op.board_options = {"--board", "HOLM", "--system-id", "0x23", "--busy", "1"};
    // 37 + 2 makes 39 erase sectors of old data, numbers 0 to 38, so the record's sector has
    // filled neighbours on both sides.
    op.before = old_contents(kRecordEraseSector / kEraseSector + 2);
    op.arguments = {"--usb-write-serial", "0x0123456789abcdef"};
    // The whole erase sector may change during the run, yet the intended state differs from the
    // old one in the record's eight bytes only: the other data in that sector must be back at the
    // end.
    op.targets = {{Memory::fpga_flash, kRecordEraseSector, kRecordEraseSector + kEraseSector}};
    op.intended = op.before;
    const Bytes record = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::copy(record.begin(), record.end(), op.intended.fpga_flash.begin() + kRecordAddress);
    op.stores_are_read_back = true;
    op.head = 6;
    op.tail = 6;
    op.middle = 6;
    return op;
}

Operation serial_to_eeprom() {
    Operation op;
    op.name = "serial write to the EEPROM";
    op.board_options = {"--board", "HOLM", "--system-id", "0x30"};
    op.before = old_contents(1);
    op.arguments = {"--usb-write-serial", "fedcba9876543210"};
    op.targets = {{Memory::eeprom, 0, 8}};
    op.intended = op.before;
    // The EEPROM holds the number in the opposite byte order to the flash record, so the last two
    // digits of the argument, 10, belong at address 0.
    const Bytes least_significant_first = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    std::copy(least_significant_first.begin(), least_significant_first.end(), op.intended.eeprom.begin());
    op.stores_are_read_back = true;
    return op;
}

Operation serial_from_eeprom() {
    Operation op;
    op.name = "serial read from the EEPROM";
    op.board_options = {"--board", "HOLM", "--system-id", "0x31"};
    op.before = old_contents(1);
    op.arguments = {"--usb-read-serial"};
    // With no targets and an unchanged intended state, a read may not alter any memory.
    op.intended = op.before;
    op.serial_number = "0x" + hex16(little_endian_at(op.before.eeprom, 0));
    op.reported_answer_request = 0xBB;
    return op;
}

Operation serial_from_flash_record() {
    Operation op;
    op.name = "serial read from the flash record";
    op.board_options = {"--board", "HOLM", "--system-id", "0x23"};
    // 38 erase sectors, numbers 0 to 37, are just enough to put pattern bytes under the record,
    // from which the expected number is taken.
    op.before = old_contents(kRecordEraseSector / kEraseSector + 1);
    op.arguments = {"--usb-read-serial"};
    op.intended = op.before;
    op.serial_number = "0x" + hex16(big_endian_at(op.before.fpga_flash, kRecordAddress));
    op.reported_answer_request = 0xC6;
    return op;
}

Operation ram_load() {
    Operation op;
    op.name = "RAM load";
    op.board_options = {"--board", "CYBOOT", "--speed", "480"};
    op.before = old_contents(1);
    // The first section takes two RAM writes.
    op.ram_sections = {{0x40000000, pattern_bytes(3000, 55)}, {0x40010000, pattern_bytes(100, 66)}};
    // Must be set before the image is built, because the next line dereferences it. It lies 256
    // bytes into the first section.
    op.entry_address = 0x40000100;
    op.inputs = {{"boot.img", boot_image(op.ram_sections, *op.entry_address)}};
    op.arguments = {"--usb-recov", "@boot.img"};
    op.intended = op.before;
    return op;
}

void put_word(Bytes& bytes, std::uint32_t word) {
    // Appends the least significant byte first: 0x40010000 becomes 00 00 01 40.
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
}

}  // namespace

Operation image_flash(const char* name, const char* option, Memory memory, std::size_t sector_size,
                      std::size_t image_size) {
    Operation op;
    op.name = name;
    op.board_options = {"--board", "HOLM"};
    op.before = old_contents(3);
    const Bytes image = pattern_bytes(image_size, 44);
    op.inputs = {{"image.bin", image}};
    op.arguments = {option, "@image.bin"};
    // The target is rounded up to erase sectors but the image only to `sector_size`. For 69,536
    // bytes the target ends at 131,072 and the zero padding at 69,632, so the old bytes between
    // them must survive.
    const std::size_t erase_sectors = (image_size + kEraseSector - 1) / kEraseSector;
    op.targets = {{memory, 0, erase_sectors * kEraseSector}};
    op.intended = op.before;
    place_image(op.intended.of(memory), image, sector_size);
    op.stores_are_read_back = true;
    return op;
}

std::vector<std::string> resolved_arguments(const Operation& operation, const BoardBench& bench) {
    for (const auto& [name, bytes] : operation.inputs) {
        bench.input(name, bytes);
    }
    std::vector<std::string> arguments;
    for (const std::string& argument : operation.arguments) {
        // rfind with position 0 can match only at the start, so an "@" later in an argument is
        // left alone. The name after it is not compared with `inputs`.
        arguments.push_back(argument.rfind('@', 0) == 0 ? bench.path(argument.substr(1)) : argument);
    }
    return arguments;
}

Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    // Xorshift never leaves a zero state, so the start must be nonzero. The odd factor ensures
    // that for every seed except 0xFFFFFFFF, whose increment wraps to 0, and gives different seeds
    // different starts.
    std::uint32_t state = 0x9E3779B9u * (seed + 1);
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Never erased: a byte that reads 0xFF could hide a stray erase.
        byte = static_cast<std::uint8_t>(state % 0xFF);
    }
    return bytes;
}

// Each section is written as its length in words, its address and its data; a length of 0 marks
// the end record. Sections must therefore be non-empty and a multiple of 4 bytes long, or the
// length would not match the data. A 3,000-byte section has length 750.
Bytes boot_image(const std::vector<RamSection>& sections, std::uint32_t entry) {
    Bytes image = {'C', 'Y', 0x1C, 0xB0};
    std::uint32_t sum = 0;
    for (const RamSection& section : sections) {
        put_word(image, static_cast<std::uint32_t>(section.data.size() / 4));
        put_word(image, section.address);
        image.insert(image.end(), section.data.begin(), section.data.end());
        for (std::size_t i = 0; i + 3 < section.data.size(); i += 4) {
            // The checksum adds up the data as little-endian words, modulo 2^32, and leaves out
            // lengths and addresses. Widening each byte before the shift keeps the top one out of
            // the sign bit of an int.
            sum += static_cast<std::uint32_t>(section.data[i]) | static_cast<std::uint32_t>(section.data[i + 1]) << 8 |
                   static_cast<std::uint32_t>(section.data[i + 2]) << 16 |
                   static_cast<std::uint32_t>(section.data[i + 3]) << 24;
        }
    }
    put_word(image, 0);
    put_word(image, entry);
    put_word(image, sum);
    return image;
}

Operation make_operation(OperationId id) {
    switch (id) {
    case OperationId::fpga_flash: {
        // 17 sectors, the last one partly padding: two erase sectors.
        Operation op = image_flash("FPGA flash", "--usb-fpga", Memory::fpga_flash, kFpgaSector, 16 * kFpgaSector + 4000);
        op.head = 7;
        op.tail = 5;
        op.middle = 3;
        return op;
    }
    case OperationId::firmware_flash: {
        // 4 sectors, the last one mostly padding.
        Operation op = image_flash("firmware flash", "--usb-fw", Memory::firmware_flash, kFirmwareSector,
                                   3 * kFirmwareSector + 10);
        op.head = 5;
        op.tail = 4;
        op.middle = 2;
        return op;
    }
    // The image fills the flash to its last byte, so there is no padding and no old content left
    // to preserve. The sweep counts keep their default of 0.
    case OperationId::fpga_flash_whole:
        return image_flash("whole FPGA flash", "--usb-fpga", Memory::fpga_flash, kFpgaSector,
                           virtual_board::SpiFlash::size);
    case OperationId::serial_to_flash_record: return serial_to_flash_record();
    case OperationId::serial_to_eeprom: return serial_to_eeprom();
    case OperationId::serial_from_eeprom: return serial_from_eeprom();
    case OperationId::serial_from_flash_record: return serial_from_flash_record();
    case OperationId::ram_load: return ram_load();
    }
    // Every enumerator returns above, so only a value cast from outside the enum gets here.
    return ram_load();
}

const char* name_of(OperationId id) {
    switch (id) {
    case OperationId::fpga_flash: return "FpgaFlash";
    case OperationId::firmware_flash: return "FirmwareFlash";
    case OperationId::serial_to_flash_record: return "SerialWriteFlashRecord";
    case OperationId::serial_to_eeprom: return "SerialWriteEeprom";
    case OperationId::serial_from_eeprom: return "SerialReadEeprom";
    case OperationId::serial_from_flash_record: return "SerialReadFlashRecord";
    case OperationId::ram_load: return "RamLoad";
    case OperationId::fpga_flash_whole: return "WholeFpgaFlash";
    }
    return "?";
}

}  // namespace fault_sweeps
