#ifndef LUMORA_BOARDS_UTILS_KEPT_BYTES_GUARD_H
#define LUMORA_BOARDS_UTILS_KEPT_BYTES_GUARD_H

// Between the erase of a block and the write-back of what it keeps, the kept
// bytes live only in memory: a crash, a kill or a lost board there loses them.
// The guard, set by whoever knows where they may be saved (the front end knows
// the port, the board and a folder), is told of them before the erase and
// once they are back.

#include <functional>
#include <string>
#include <vector>

struct KeptSectors {
    long first_sector = 0;                     // the block's first sector
    const std::vector<unsigned char>* block = nullptr;  // the block's bytes as they are to be written back
    std::vector<long> sectors;                 // the kept sectors that hold anything but 0xFF, in order
};

struct KeptBytesGuard {
    // Before the erase. Why the bytes could not be saved (the block is then
    // not erased); empty once they are.
    std::function<std::string(const KeptSectors& kept)> save;
    // Once every kept sector has been written back and reads back as it was.
    std::function<void()> release;

    bool set() const { return static_cast<bool>(save); }
};

#endif
