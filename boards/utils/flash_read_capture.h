#ifndef LUMORA_BOARDS_UTILS_FLASH_READ_CAPTURE_H
#define LUMORA_BOARDS_UTILS_FLASH_READ_CAPTURE_H

// What the flash of a range holds as the run last read it, kept from the
// sector reads the operation makes anyway (each write is read back, a verify
// reads every sector): no request is added. A sector read again replaces what
// was kept of it, so the range ends as the flash was found once final.
// Kept only on a thread with a FlashReadCapture alive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class FlashReadCapture {
public:
    // Sectors of `sector_size` bytes from sector 0, `range_bytes` of them in all.
    FlashReadCapture(std::size_t sector_size, std::uint64_t range_bytes);
    ~FlashReadCapture();
    FlashReadCapture(const FlashReadCapture&) = delete;
    FlashReadCapture& operator=(const FlashReadCapture&) = delete;

    // The range's bytes, once every sector of it arrived in full; nothing otherwise.
    std::optional<std::vector<unsigned char>> range() const;

    // For the sector reads: `size` bytes of `sector` arrived (a negative size: none).
    static void note_sector_read(int sector, const unsigned char* data, int size);

private:
    std::size_t sector_size_;
    std::vector<unsigned char> bytes_;
    std::vector<bool> arrived_;
    FlashReadCapture* outer_;
};

#endif
