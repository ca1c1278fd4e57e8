#ifndef LUMORA_FIRMWARE_UPDATER_SERIAL_TEXT_H
#define LUMORA_FIRMWARE_UPDATER_SERIAL_TEXT_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// The serial number as the operator typed it, made exactly 16 hexadecimal
// digits, and its 8 bytes, most significant first.
struct SerialNumber {
    std::string digits;
    std::vector<unsigned char> bytes;
};

enum class SerialTextError { TooLong, NotHexadecimal };

// Drops a leading "0x" (lower-case x only) and pads with zeros on the left.
// A text without any digit is NotHexadecimal.
std::variant<SerialNumber, SerialTextError> decode_serial_text(std::string text);

// The 16 lower-case hexadecimal digits of a serial number, without "0x".
std::string serial_hex_digits(std::uint64_t value);

// The number a decoded serial number stands for, and back.
std::uint64_t serial_value(const SerialNumber& serial);
SerialNumber serial_number_of(std::uint64_t value);

#endif
