#ifndef LUMORA_BOARDS_UTILS_FLASH_TEST_SUPPORT_H
#define LUMORA_BOARDS_UTILS_FLASH_TEST_SUPPORT_H

// What the flash tests share: the board fixture with a flash command set,
// request lines to compare transcripts with, and scratch files.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boards/utils/flash_cmd.h"
#include "boards/utils/flash_poll_pacing.h"
#include "testing/virtual_board/board_clock.h"
#include "testing/virtual_board/transcript.h"
#include "testing/virtual_board/virtual_board_test.h"

namespace flash_test {

// One transfer as the board saw it, data stage left out:
// "bmRequestType bRequest wValue wIndex wLength result".
inline std::string without_data(const virtual_board::TranscriptEntry& entry) {
    const std::string line = virtual_board::format_transcript_line(entry);
    return line.substr(0, line.rfind(' '));
}

inline std::string request_line(int type, int request, int value, int index, int length, int result) {
    char text[64];
    std::snprintf(text, sizeof text, "%02x %02x %04x %04x %d %d", type, request, value, index, length, result);
    return text;
}

// The requests of a command set as they should reach the board.
inline std::string erase_request(const FlashCmd& commands, int erase_sector) {
    return request_line(0x40, commands.erase_request, 1, erase_sector, 0, 0);
}
inline std::string status_request(const FlashCmd& commands) {
    return request_line(0xC0, commands.status_request, 0, 0, 1, 1);
}
inline std::string write_request(const FlashCmd& commands, int sector) {
    return request_line(0x40, commands.write_request, 0, sector, commands.sector_size, commands.sector_size);
}
inline std::string read_request(const FlashCmd& commands, int sector) {
    return request_line(0xC0, commands.read_request, 0, sector, commands.sector_size, commands.sector_size);
}

// Sectors first..end-1 read twice, as a writer reads what it keeps.
inline std::vector<std::string> kept_reads(const FlashCmd& commands, int first, int end, int left_out = -1) {
    std::vector<std::string> lines;
    for (int pass = 0; pass < 2; ++pass) {
        for (int sector = first; sector < end; ++sector) {
            if (sector != left_out) {
                lines.push_back(read_request(commands, sector));
            }
        }
    }
    return lines;
}

// The Trace lines of kept_reads.
inline std::vector<std::string> kept_read_lines(int first, int end, int left_out = -1) {
    std::vector<std::string> lines;
    for (int pass = 0; pass < 2; ++pass) {
        for (int sector = first; sector < end; ++sector) {
            if (sector != left_out) {
                lines.push_back("[HAL][TRACE] Read sector " + std::to_string(sector) + " ");
            }
        }
    }
    return lines;
}

// The sectors after the image in its last erase sector read twice to keep
// them, then per erase sector the erase and its status, and per sector write,
// status and read-back, as a run of the image writer on an answering board
// gives them. The kept sectors read all 0xFF there: none is written back.
inline std::vector<std::string> image_run(const FlashCmd& commands, int first_sector, int count) {
    std::vector<std::string> lines;
    const int per_erase = commands.erase_sector_size / commands.sector_size;
    const int end = first_sector + count;
    for (int block = first_sector; block < end; block += per_erase) {
        const int block_end = std::min(block + per_erase, end);
        const std::vector<std::string> kept = kept_reads(commands, block_end, block + per_erase);
        lines.insert(lines.end(), kept.begin(), kept.end());
        lines.push_back(erase_request(commands, block / per_erase));
        lines.push_back(status_request(commands));
        for (int sector = block; sector < block_end; ++sector) {
            lines.push_back(write_request(commands, sector));
            lines.push_back(status_request(commands));
            lines.push_back(read_request(commands, sector));
        }
    }
    return lines;
}

// Bytes that differ from their neighbours and from the erased 0xFF.
inline std::vector<unsigned char> counting_bytes(std::size_t count, unsigned seed = 1) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 7 + seed) % 251);
    }
    return bytes;
}

inline virtual_board::FlashId flash_of(const FlashCmd& commands) {
    return commands.sector_size == 256 ? virtual_board::FlashId::firmware : virtual_board::FlashId::fpga;
}

class FlashBoardTest : public virtual_board::VirtualBoardTest {
protected:
    void TearDown() override {
        for (const std::string& path : files_) {
            std::remove(path.c_str());
        }
        VirtualBoardTest::TearDown();
    }

    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        for (const auto& entry : board().transcript()) {
            lines.push_back(without_data(entry));
        }
        return lines;
    }

    virtual_board::SpiFlash& flash_memory(const FlashCmd& commands) { return board().flash(flash_of(commands)); }

    std::vector<unsigned char> flash_bytes(const FlashCmd& commands, std::uint32_t address, std::size_t count) {
        const std::vector<std::uint8_t> bytes = flash_memory(commands).read(address, count);
        return std::vector<unsigned char>(bytes.begin(), bytes.end());
    }

    // A scratch path of this test, removed afterwards.
    std::string scratch_path(const std::string& name) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string file_name = "flash_test_" + std::to_string(getpid()) + "_" + test->name() + "_" + name;
        std::replace(file_name.begin(), file_name.end(), '/', '_');
        const std::string path = (std::filesystem::temp_directory_path() / file_name).string();
        files_.push_back(path);
        return path;
    }

    std::string file_with(const std::string& name, const std::vector<unsigned char>& bytes) {
        const std::string path = scratch_path(name);
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::string file_with(const std::string& name, const std::string& text) {
        return file_with(name, std::vector<unsigned char>(text.begin(), text.end()));
    }

private:
    std::vector<std::string> files_;
};

// The flash at a chip's own speed (virtual_board::FlashTiming), on a manual
// clock that the status poller shares: the timing is exact, and a test takes no
// longer than its transfers.
class TimedFlashBoardTest : public FlashBoardTest {
protected:
    void TearDown() override {
        set_flash_poll_clock({});
        FlashBoardTest::TearDown();
    }

    // Before the board starts.
    void time_flash(virtual_board::FlashTiming timing) {
        auto clock = std::make_shared<virtual_board::ManualClock>();
        config().flash_timing = timing;
        config().clock = clock;
        set_flash_poll_clock({[clock] { return clock->now(); }, [clock](PollDuration pause) { clock->advance(pause); }});
    }

    // How many status requests followed each erase and each sector write, in order.
    struct StatusPolls {
        std::vector<int> after_erase;
        std::vector<int> after_write;
    };
    StatusPolls status_polls(const FlashCmd& commands) {
        StatusPolls polls;
        std::vector<int>* counting = nullptr;  // the list whose last count grows
        for (const auto& entry : board().transcript()) {
            const bool out = (entry.setup.request_type & 0x80) == 0;
            if (out && entry.setup.request == commands.erase_request) {
                counting = &polls.after_erase;
                counting->push_back(0);
            } else if (out && entry.setup.request == commands.write_request) {
                counting = &polls.after_write;
                counting->push_back(0);
            } else if (!out && entry.setup.request == commands.status_request && counting != nullptr) {
                ++counting->back();
            } else {
                counting = nullptr;
            }
        }
        return polls;
    }
};

}  // namespace flash_test

#endif
