/*
 * Keeps the flash contents in one lazily allocated block, with a flag per erase sector that says
 * whether its bytes count. Reads consult the flag first and give 0xFF for a sector without data,
 * so memory is never dereferenced before the first write creates it. Programming and loading split
 * their range at sector borders and get each piece's memory through one helper, which sets the
 * flag. Erasing just clears the flag.
 */
#include "testing/virtual_board/spi_flash.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "testing/virtual_board/huge_pages.h"

namespace virtual_board {

namespace {

const std::array<uint8_t, SpiFlash::erase_sector_size>& erased_sector() {
  // Built once and kept until the program ends, so spans onto it stay valid.
  static const auto erased = [] {
    std::array<uint8_t, SpiFlash::erase_sector_size> bytes;
    bytes.fill(0xFF);
    return bytes;
  }();
  return erased;
}

// Calls `part(erase sector, offset in it, offset in the range, length)` for each piece
// of [address, address + count) inside the flash.
template <typename Part>
void for_each_sector_part(uint32_t address, size_t count, Part part) {
  const size_t end = std::min<size_t>(size_t{address} + count, SpiFlash::size);
  // A range of 0x20 bytes at 0x1FFF0 gives (1, 0xFFF0, 0, 0x10), then (2, 0, 0x10, 0x10). An
  // address at or past the end gives no piece.
  for (size_t at = address; at < end;) {
    const uint32_t sector = static_cast<uint32_t>(at / SpiFlash::erase_sector_size);
    const size_t offset = at % SpiFlash::erase_sector_size;
    const size_t length = std::min(end - at, SpiFlash::erase_sector_size - offset);
    part(sector, offset, at - address, length);
    at += length;
  }
}

}  // namespace

void SpiFlash::Release::operator()(uint8_t* memory) const { std::free(memory); }

uint8_t SpiFlash::byte_at(uint32_t address) const {
  if (address >= size) return 0xFF;
  const uint32_t erase_sector = address / erase_sector_size;
  return holds_data_[erase_sector] ? sector(erase_sector)[address % erase_sector_size] : 0xFF;
}

std::vector<uint8_t> SpiFlash::read(uint32_t address, size_t count) const {
  std::vector<uint8_t> bytes(count, 0xFF);
  for_each_sector_part(address, count, [&](uint32_t erase_sector, size_t offset, size_t at, size_t length) {
    if (holds_data_[erase_sector]) std::memcpy(bytes.data() + at, sector(erase_sector) + offset, length);
  });
  return bytes;
}

uint8_t* SpiFlash::writable_sector(uint32_t erase_sector, bool whole) {
  if (!memory_) {
    void* memory = allocate_on_huge_pages(size);
    if (!memory) throw std::bad_alloc();
    memory_.reset(static_cast<uint8_t*>(memory));
  }
  uint8_t* bytes = memory_.get() + size_t{erase_sector} * erase_sector_size;
  // An unflagged sector may still hold bytes from before an erase, so it is refilled with 0xFF
  // unless the caller replaces all of it.
  if (!holds_data_[erase_sector]) {
    if (!whole) std::memset(bytes, 0xFF, erase_sector_size);
    holds_data_[erase_sector] = true;
  }
  return bytes;
}

void SpiFlash::program(uint32_t address, std::span<const uint8_t> data) {
  for_each_sector_part(address, data.size(), [&](uint32_t erase_sector, size_t offset, size_t at, size_t length) {
    uint8_t* bytes = writable_sector(erase_sector) + offset;
    // Programming 0x3C over 0xF0 leaves 0x30.
    for (size_t i = 0; i < length; ++i) bytes[i] &= data[at + i];
  });
}

void SpiFlash::erase(uint32_t erase_sector) {
  if (erase_sector < erase_sector_count) holds_data_[erase_sector] = false;
}

void SpiFlash::load(uint32_t address, std::span<const uint8_t> data) {
  for_each_sector_part(address, data.size(), [&](uint32_t erase_sector, size_t offset, size_t at, size_t length) {
    // Only a piece as long as a sector skips the fill; a shorter one needs 0xFF around it.
    std::memcpy(writable_sector(erase_sector, length == erase_sector_size) + offset, data.data() + at, length);
  });
}

std::vector<std::span<const uint8_t>> SpiFlash::erase_sectors() const {
  std::vector<std::span<const uint8_t>> sectors;
  for (uint32_t erase_sector = 0; erase_sector < erase_sector_count; ++erase_sector) {
    if (holds_data_[erase_sector]) {
      // This span views live storage: later writes to the sector show through it.
      sectors.emplace_back(sector(erase_sector), erase_sector_size);
    } else {
      sectors.emplace_back(erased_sector());
    }
  }
  return sectors;
}

}  // namespace virtual_board
