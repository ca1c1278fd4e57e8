// decode_serial_text on any operator text: either a refusal that matches the
// text, or 16 digits and the 8 bytes they spell (never for a text without digits).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "firmware_updater/serial_text.h"

namespace {

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

std::string without_prefix(const std::string& text) { return text.rfind("0x", 0) == 0 ? text.substr(2) : text; }

void check_decoded(const std::string& digits_typed, const SerialNumber& serial) {
    if (serial.digits.size() != 16 || serial.bytes.size() != 8) std::abort();
    // Zeros on the left, then the digits as typed.
    const std::size_t padding = 16 - digits_typed.size();
    if (serial.digits.compare(padding, std::string::npos, digits_typed) != 0) std::abort();
    if (serial.digits.find_first_not_of('0') < padding) std::abort();
    for (std::size_t k = 0; k < 8; ++k) {
        const int high = hex_value(serial.digits[2 * k]);
        const int low = hex_value(serial.digits[2 * k + 1]);
        if (high < 0 || low < 0 || serial.bytes[k] != high * 16 + low) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string digits_typed = without_prefix(text);
    const auto decoded = decode_serial_text(text);
    if (const auto* serial = std::get_if<SerialNumber>(&decoded)) {
        check_decoded(digits_typed, *serial);
    } else if (std::get<SerialTextError>(decoded) == SerialTextError::TooLong) {
        if (digits_typed.size() <= 16) std::abort();
    } else {
        if (digits_typed.size() > 16) std::abort();
        // Refused for a character that is no digit, or for having no digit at all.
        bool all_hex = true;
        for (char c : digits_typed) all_hex = all_hex && hex_value(c) >= 0;
        if (all_hex && !digits_typed.empty()) std::abort();
    }
    return 0;
}
