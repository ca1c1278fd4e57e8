#include "testing/virtual_board/spi_flash.h"

#include <algorithm>

namespace virtual_board {

uint8_t SpiFlash::byte_at(uint32_t address) const {
  if (address >= size) return 0xFF;
  const auto& block = blocks_[address / erase_sector_size];
  return block ? (*block)[address % erase_sector_size] : 0xFF;
}

std::vector<uint8_t> SpiFlash::read(uint32_t address, size_t count) const {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = byte_at(static_cast<uint32_t>(address + i));
  return bytes;
}

SpiFlash::Block& SpiFlash::writable_block(uint32_t erase_sector) {
  auto& block = blocks_[erase_sector];
  if (!block) {
    block = std::make_unique<Block>();
    block->fill(0xFF);
  }
  return *block;
}

void SpiFlash::program(uint32_t address, std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size() && address + i < size; ++i) {
    const uint32_t at = static_cast<uint32_t>(address + i);
    writable_block(at / erase_sector_size)[at % erase_sector_size] &= data[i];
  }
}

void SpiFlash::erase(uint32_t erase_sector) {
  if (erase_sector < erase_sector_count) blocks_[erase_sector].reset();
}

void SpiFlash::load(uint32_t address, std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size() && address + i < size; ++i) {
    const uint32_t at = static_cast<uint32_t>(address + i);
    writable_block(at / erase_sector_size)[at % erase_sector_size] = data[i];
  }
}

std::vector<std::span<const uint8_t>> SpiFlash::erase_sectors() const {
  static const Block erased = [] {
    Block block;
    block.fill(0xFF);
    return block;
  }();
  std::vector<std::span<const uint8_t>> sectors;
  for (const auto& block : blocks_) sectors.emplace_back(block ? *block : erased);
  return sectors;
}

}  // namespace virtual_board
