#include "testing/virtual_board/boot_image.h"

#include <cstdint>
#include <vector>

namespace virtual_board {

namespace {

// The image must fit the controller's RAM, which the ROM loads it into.
constexpr size_t kLargestImage = 512 * 1024;

uint32_t word_at(const std::vector<uint8_t>& image, size_t at) {
  return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
         uint32_t{image[at + 3]} << 24;
}

}  // namespace

bool holds_boot_image(const SpiFlash& flash) {
  const std::vector<uint8_t> image = flash.read(0, kLargestImage);
  if (image[0] != 'C' || image[1] != 'Y' || (image[2] & 1) != 0 || image[3] != 0xB0) return false;
  uint32_t sum = 0;
  size_t at = 4;
  while (at + 12 <= image.size()) {
    const uint32_t words = word_at(image, at);
    if (words == 0) return word_at(image, at + 8) == sum;
    // A negative length read as unsigned runs past the RAM like any other too long one.
    if (words > (image.size() - at - 8) / 4) return false;
    for (size_t word = 0; word < words; ++word) sum += word_at(image, at + 8 + 4 * word);
    at += 8 + 4 * size_t{words};
  }
  return false;
}

std::vector<uint8_t> smallest_boot_image() {
  return {'C', 'Y', 0x00, 0xB0,                             // header: code, firmware with checksum
          1, 0, 0, 0, 0x00, 0x00, 0x00, 0x40, 1, 2, 3, 4,  // one word at 0x40000000
          0, 0, 0, 0, 0x00, 0x00, 0x00, 0x40, 1, 2, 3, 4};  // end: entry, the sum of the words
}

}  // namespace virtual_board
