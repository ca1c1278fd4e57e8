#ifndef LUMORA_FIRMWARE_UPDATER_FLASH_RECORDING_H
#define LUMORA_FIRMWARE_UPDATER_FLASH_RECORDING_H

// The flash part of a board's record (run_record.h), for one operation on a
// flash: the range, the blocks touched, the sectors that read back other than
// meant, and the SHA-256 of the range as the flash was last read. Inert when
// the run keeps no record: nothing is kept or measured then.

#include <cstdint>
#include <optional>

#include "boards/utils/flash_cmd.h"
#include "boards/utils/flash_read_capture.h"
#include "firmware_updater/run_record.h"

class FlashRecording {
public:
    // Before the operation on `padded_bytes` (whole sectors) from sector 0.
    // The range is the input file's bytes, or all of them when there is no input.
    FlashRecording(const FlashCmd& commands, std::uint64_t padded_bytes);
    FlashRecording(const FlashRecording&) = delete;
    FlashRecording& operator=(const FlashRecording&) = delete;

    // After a write: the sectors that read back wrong, and the blocks as
    // flash_changed_blocks counted them (null: every block is erased and written).
    void written(int bad_sectors, const FlashCmd::ChangedBlocks* blocks);
    // After a verify or a read: the sectors that differ from the image.
    void read(std::uint64_t differing);

    // The range as read back, once every sector of it was; nothing otherwise.
    std::optional<std::string> readback_sha256() const;

private:
    void fill_common();

    RunRecord* record_;
    std::optional<FlashReadCapture> capture_;
    FlashFacts facts_;
    unsigned long erases_before_ = 0;
    int retries_before_ = 0;
};

#endif
