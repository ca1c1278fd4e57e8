/*
 * Models the EEPROM as a flat array in which reads wrap at the memory's end, page writes wrap
 * within a page, and preloading stops at the end.
 */
#include "testing/virtual_board/eeprom_memory.h"

namespace virtual_board {

EepromMemory::Contents EepromMemory::filled() {
  Contents bytes;
  bytes.fill(0xFF);
  return bytes;
}

std::vector<uint8_t> EepromMemory::read(uint32_t address, size_t count) const {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = bytes_[(address + i) % size];
  return bytes;
}

void EepromMemory::write_page(uint32_t address, std::span<const uint8_t> data) {
  const uint32_t page_base = (address % size) & ~(page_size - 1);
  // Four bytes at 0x1FE land at 0x1FE, 0x1FF, 0x100 and 0x101.
  for (size_t i = 0; i < data.size(); ++i) bytes_[page_base + (address + i) % page_size] = data[i];
}

void EepromMemory::load(uint32_t address, std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size() && address + i < size; ++i) bytes_[address + i] = data[i];
}

}  // namespace virtual_board
