#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace virtual_board {

// A 128 KiB I2C EEPROM with 256-byte pages, erased (0xFF) at start.
class EepromMemory {
 public:
  static constexpr uint32_t size = 128u * 1024;
  static constexpr uint32_t page_size = 256;

  // Sequential read: the address counter rolls over from the last byte to 0.
  std::vector<uint8_t> read(uint32_t address, size_t count) const;

  // Page write: the address counter wraps inside the page of `address`, so a
  // write crossing the page end overwrites the page's first bytes.
  void write_page(uint32_t address, std::span<const uint8_t> data);

  // Stores `data` as is from `address` (no page wrap): preloading contents.
  void load(uint32_t address, std::span<const uint8_t> data);

  using Contents = std::array<uint8_t, size>;

  // The whole memory, 128 KiB.
  const Contents& contents() const { return bytes_; }

 private:
  Contents bytes_ = filled();
  static Contents filled();
};

}  // namespace virtual_board
