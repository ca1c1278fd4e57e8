#include "firmware_updater/serial_text.h"

#include <boost/algorithm/hex.hpp>

#include <iomanip>
#include <iterator>
#include <sstream>

namespace {

constexpr std::size_t serial_digits = 16;

}  // namespace

std::variant<SerialNumber, SerialTextError> decode_serial_text(std::string text) {
    if (text.rfind("0x", 0) == 0) {
        text.erase(0, 2);
    }
    if (text.size() > serial_digits) {
        return SerialTextError::TooLong;
    }
    // "0x" alone is what "0x$SERIAL" gives with an empty variable: no serial number.
    if (text.empty()) {
        return SerialTextError::NotHexadecimal;
    }
    // "0x1f" becomes fourteen zeros and "1f".
    text.insert(0, serial_digits - text.size(), '0');

    SerialNumber serial{text, {}};
    try {
        boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(serial.bytes));
    } catch (const boost::algorithm::hex_decode_error&) {
        return SerialTextError::NotHexadecimal;
    }
    return serial;
}

std::string serial_hex_digits(std::uint64_t value) {
    std::ostringstream digits;
    digits << std::hex << std::setw(serial_digits) << std::setfill('0') << value;
    return digits.str();
}

std::uint64_t serial_value(const SerialNumber& serial) {
    std::uint64_t value = 0;
    for (const unsigned char byte : serial.bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

SerialNumber serial_number_of(std::uint64_t value) {
    return std::get<SerialNumber>(decode_serial_text(serial_hex_digits(value)));
}
