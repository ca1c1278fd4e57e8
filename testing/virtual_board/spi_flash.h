#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace virtual_board {

// A 16 MiB NOR flash, erased (0xFF) at start. Storage is one reservation of the whole
// size, made on the first change and asked for huge pages: a runner loads megabytes of
// old contents for every run of a sweep, and on a virtual machine a page fault per 4 KiB
// cost more than the run itself. Only the erase sectors that hold data are touched.
class SpiFlash {
 public:
  static constexpr uint32_t size = 16u * 1024 * 1024;
  static constexpr uint32_t erase_sector_size = 64u * 1024;
  static constexpr uint32_t erase_sector_count = size / erase_sector_size;

  // Bytes from `address`; bytes past the end of the flash read as 0xFF.
  std::vector<uint8_t> read(uint32_t address, size_t count) const;
  uint8_t byte_at(uint32_t address) const;

  // NOR programming: each stored byte becomes old AND new, so only an erase
  // brings bits back to 1. Bytes past the end are dropped.
  void program(uint32_t address, std::span<const uint8_t> data);

  // Sets the whole 64 KiB erase sector `erase_sector` to 0xFF.
  void erase(uint32_t erase_sector);

  // Stores `data` as is from `address` (not NOR programming): preloading an image.
  void load(uint32_t address, std::span<const uint8_t> data);

  // The whole flash, 16 MiB, as its erase sectors in address order. Erased sectors all
  // show one shared erased block: saving a flash then copies no 16 MiB image first.
  std::vector<std::span<const uint8_t>> erase_sectors() const;

 private:
  struct Release {
    void operator()(uint8_t* memory) const;
  };

  // The erase sector's bytes, erased first if it held none; `whole` when the caller
  // overwrites all of them at once.
  uint8_t* writable_sector(uint32_t erase_sector, bool whole = false);
  const uint8_t* sector(uint32_t erase_sector) const { return memory_.get() + size_t{erase_sector} * erase_sector_size; }

  std::unique_ptr<uint8_t[], Release> memory_;
  std::bitset<erase_sector_count> holds_data_;
};

}  // namespace virtual_board
