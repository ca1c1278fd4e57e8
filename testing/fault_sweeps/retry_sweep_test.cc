// Retry sweeps: with --retries 1, one transient fault (stall, I/O error, short
// transfer, damaged data, no answer) at any one transfer of an operation must
// cost a retry, not the run: the operation ends well, the flash, EEPROM or RAM
// holds exactly what it should, and every byte kept around the target is in
// place. In-process against the emulated board, one board reused run after run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boards/utils/flash_test_support.h"
#include "firmware_updater/dispatch_test_support.h"
#include "log/log_capture.h"
#include "testing/fault_sweeps/sweep_operations.h"
#include "usb/control_request.h"
#include "usb/link_state.h"
#include "usb/retries.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using virtual_board::FaultKind;
using virtual_board::FaultRule;
using virtual_board::FlashId;

using Bytes = std::vector<unsigned char>;

enum class Kind { stall, io_error, short_transfer, corrupt, no_answer };

const char* name_of(Kind kind) {
    switch (kind) {
    case Kind::stall: return "Stall";
    case Kind::io_error: return "IoError";
    case Kind::short_transfer: return "Short";
    case Kind::corrupt: return "Corrupt";
    case Kind::no_answer: return "NoAnswer";
    }
    return "?";
}

constexpr Kind kKinds[] = {Kind::stall, Kind::io_error, Kind::short_transfer, Kind::corrupt, Kind::no_answer};

// A request without an answer ends at this limit (a normal one takes well under it, sanitizers included).
constexpr unsigned kRequestLimitMs = 100;

FaultRule fault_at(Kind kind, int nth) {
    FaultRule rule{.nth = nth};
    switch (kind) {
    case Kind::stall: rule.kind = FaultKind::stall; break;
    case Kind::io_error: rule.kind = FaultKind::io_error; break;
    case Kind::short_transfer: rule.kind = FaultKind::short_length; break;  // half of the data stage
    case Kind::corrupt: rule.kind = FaultKind::corrupt; break;
    case Kind::no_answer: rule.kind = FaultKind::timeout; break;
    }
    return rule;
}

// Transfers `first`..`count` (from 1), or for a run of more than `most`
// transfers: the first and last third of `most`, the first of each kind of
// request, and the rest spread evenly. `most` 0: all of them.
std::vector<int> swept(const virtual_board::Transcript& clean, int first, int most) {
    const int count = static_cast<int>(clean.size());
    std::set<int> positions;
    if (most == 0 || count - first + 1 <= most) {
        for (int k = first; k <= count; ++k) {
            positions.insert(k);
        }
        return {positions.begin(), positions.end()};
    }
    for (int k = 0; k < most / 3; ++k) {
        positions.insert(first + k);
        positions.insert(count - k);
    }
    std::set<std::pair<int, int>> kinds;
    for (int k = first; k <= count; ++k) {
        const auto& setup = clean[static_cast<std::size_t>(k) - 1].setup;
        if (kinds.insert({setup.request_type, setup.request}).second) {
            positions.insert(k);
        }
    }
    const int spread = most - static_cast<int>(positions.size());
    for (int i = 1; i <= spread; ++i) {
        positions.insert(first + (count - first) * i / (spread + 1));
    }
    return {positions.begin(), positions.end()};
}

// Damaged data of an answer that is only reported, never checked, cannot be told from data.
bool noticeable(Kind kind, const virtual_board::TranscriptEntry& clean, std::optional<std::uint8_t> reported) {
    return kind != Kind::corrupt || !clean.setup.is_in() || clean.setup.request != reported;
}

void report(const std::string& name, Kind kind, std::size_t transfers, int tried, int survived) {
    std::cout << name << ", " << name_of(kind) << ": " << tried << " faults tried over " << transfers
              << " transfers, " << survived << " survived\n";
}

// A sweep sets the retries and the request limit for itself, and puts them back.
class RetrySettings {
public:
    RetrySettings() {
        usb::set_retry_limit(1);
        usb::set_request_timeout_ms(kRequestLimitMs);
    }
    ~RetrySettings() {
        usb::set_retry_limit(0);
        usb::set_request_timeout_ms(0);
    }
    RetrySettings(const RetrySettings&) = delete;
    RetrySettings& operator=(const RetrySettings&) = delete;
};

// ---------------------------------------------------------------------------
// The flash writers, called as the updater calls them.

constexpr std::uint32_t kBlock = 65536;
constexpr std::size_t kFpgaSector = 4096;
constexpr long kRecordSector = 600;          // in FPGA erase block 37: sectors 592 to 607
constexpr long kRecordBlockFirst = 592;

// Blocks 36 to 38 of the FPGA flash: old data around the serial record's
// block; in it the record at sector 600, other kept data at sector 604, the
// rest erased, as a bitstream that ended in block 37 and a record write leave it.
Bytes fpga_blocks_before() {
    Bytes bytes = fault_sweeps::pattern_bytes(3 * kBlock, 41);
    const auto block37 = bytes.begin() + kBlock;
    std::fill(block37, block37 + kBlock, 0xFF);
    const Bytes old_image = fault_sweeps::pattern_bytes(3 * kFpgaSector, 42);
    std::copy(old_image.begin(), old_image.end(), block37);
    const Bytes record = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    std::copy(record.begin(), record.end(), block37 + 8 * kFpgaSector);
    const Bytes other = fault_sweeps::pattern_bytes(kFpgaSector, 43);
    std::copy(other.begin(), other.end(), block37 + 12 * kFpgaSector);
    return bytes;
}

struct FlashCase {
    const char* name;
    bool fpga;
    std::uint32_t region;  // first byte of what is compared; `before` is loaded there
    Bytes before;
    Bytes expected;        // the region after the operation
    std::function<int(FlashCmd&, libusb_device_handle*, int*)> operation;
    int most = 0;          // see swept()
};

FlashCase fpga_image_ending_in_the_record_block() {
    // Three sectors from the block's start, as the end of a bitstream written from sector 0.
    const Bytes image = fault_sweeps::pattern_bytes(3 * kFpgaSector - 100, 44);
    Bytes expected = fpga_blocks_before();
    std::copy(image.begin(), image.end(), expected.begin() + kBlock);
    std::fill(expected.begin() + kBlock + static_cast<long>(image.size()),
              expected.begin() + kBlock + 3 * kFpgaSector, 0x00);
    return {"FpgaImageEndingInTheRecordBlock", true, 36 * kBlock, fpga_blocks_before(), expected,
            [image](FlashCmd& commands, libusb_device_handle* handle, int* errors) {
                return commands.flash(handle, image, kRecordBlockFirst, -1, errors);
            }};
}

FlashCase serial_record_in_the_flash() {
    const Bytes record = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    Bytes expected = fpga_blocks_before();
    std::copy(record.begin(), record.end(), expected.begin() + kBlock + 8 * kFpgaSector);
    return {"SerialRecordInTheFlash", true, 36 * kBlock, fpga_blocks_before(), expected,
            [record](FlashCmd& commands, libusb_device_handle* handle, int* errors) {
                return commands.flash_serial(handle, errors, kRecordSector, record);
            }};
}

// One sector of firmware at the start of an erase block whose sectors 1 to 3
// and 200 hold old data: 255 sectors read twice, then erased and written back.
FlashCase controller_firmware() {
    Bytes before(2 * kBlock, 0xFF);
    const Bytes old = fault_sweeps::pattern_bytes(4 * 256, 45);
    std::copy(old.begin(), old.end(), before.begin());
    const Bytes other = fault_sweeps::pattern_bytes(256, 46);
    std::copy(other.begin(), other.end(), before.begin() + 200 * 256);
    const Bytes next = fault_sweeps::pattern_bytes(kBlock, 47);
    std::copy(next.begin(), next.end(), before.begin() + kBlock);
    const Bytes image = fault_sweeps::pattern_bytes(256, 48);
    Bytes expected = before;
    std::copy(image.begin(), image.end(), expected.begin());
    return {"ControllerFirmware", false, 0, before, expected,
            [image](FlashCmd& commands, libusb_device_handle* handle, int* errors) {
                return commands.flash(handle, image, 0, -1, errors);
            },
            // 524 transfers of a few kinds, most of them the reads of the kept sectors: a sample.
            40};
}

const FlashCase kFlashCases[] = {fpga_image_ending_in_the_record_block(), serial_record_in_the_flash(),
                                 controller_firmware()};

struct FlashSweepCase {
    const FlashCase* operation;
    Kind kind;
};

void PrintTo(const FlashSweepCase& sweep, std::ostream* out) {
    *out << sweep.operation->name << ", " << name_of(sweep.kind);
}

class FlashRetrySweep : public flash_test::FlashBoardTest, public ::testing::WithParamInterface<FlashSweepCase> {
protected:
    struct Run {
        int result = 0;
        int errors = 0;
        Bytes region;
    };

    Run run(const FlashCase& operation, std::optional<FaultRule> fault) {
        FlashCmd commands = operation.fpga ? FlashCmd::fpga_command_set() : FlashCmd::fx3_command_set();
        auto& flash = board().flash(operation.fpga ? FlashId::fpga : FlashId::firmware);
        flash.load(operation.region, operation.before);
        board().clear_faults();
        board().clear_transcript();
        if (fault) {
            board().add_fault(*fault);
        }
        usb::forget_link(handle());
        usb::reset_retries_taken();
        Run outcome;
        {
            Lumora::ScopedLogCapture quiet(Lumora::LogLevel::Error);
            outcome.result = operation.operation(commands, handle(), &outcome.errors);
        }
        const std::vector<std::uint8_t> bytes = flash.read(operation.region, operation.expected.size());
        outcome.region.assign(bytes.begin(), bytes.end());
        return outcome;
    }
};

TEST_P(FlashRetrySweep, OneFaultCostsARetryNotTheFlash) {
    const RetrySettings settings;
    const FlashCase& operation = *GetParam().operation;
    const Kind kind = GetParam().kind;
    const Run clean = run(operation, std::nullopt);
    ASSERT_EQ(clean.result, 0);
    ASSERT_EQ(clean.errors, 0);
    ASSERT_EQ(clean.region, operation.expected);
    const virtual_board::Transcript transcript = board().transcript();

    int tried = 0;
    int survived = 0;
    for (const int k : swept(transcript, 1, operation.most)) {
        if (!noticeable(kind, transcript[static_cast<std::size_t>(k) - 1], std::nullopt)) {
            continue;
        }
        ++tried;
        const Run faulty = run(operation, fault_at(kind, k));
        const bool hit = board().transcript().size() >= static_cast<std::size_t>(k);
        EXPECT_TRUE(hit) << "the fault at transfer " << k << " did not come";
        EXPECT_EQ(faulty.result, 0) << name_of(kind) << " at transfer " << k;
        EXPECT_EQ(faulty.errors, 0) << name_of(kind) << " at transfer " << k;
        EXPECT_TRUE(faulty.region == operation.expected) << name_of(kind) << " at transfer " << k;
        survived += hit && faulty.result == 0 && faulty.errors == 0 && faulty.region == operation.expected ? 1 : 0;
    }
    report(operation.name, kind, transcript.size(), tried, survived);
}

std::vector<FlashSweepCase> flash_sweeps() {
    std::vector<FlashSweepCase> cases;
    for (const FlashCase& operation : kFlashCases) {
        for (const Kind kind : kKinds) {
            cases.push_back({&operation, kind});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Writers, FlashRetrySweep, ::testing::ValuesIn(flash_sweeps()),
                         [](const ::testing::TestParamInfo<FlashSweepCase>& info) {
                             return std::string(info.param.operation->name) + "_" + name_of(info.param.kind);
                         });

// ---------------------------------------------------------------------------
// The updater's other operations, through its stages: check, save, EEPROM
// serial write, RAM load. The board's selection (its system identifier) comes
// before them and is not swept.

enum class Stage { verify, save, eeprom_serial, ram_load };

const char* name_of(Stage stage) {
    switch (stage) {
    case Stage::verify: return "Check";
    case Stage::save: return "Save";
    case Stage::eeprom_serial: return "EepromSerial";
    case Stage::ram_load: return "RamLoad";
    }
    return "?";
}

constexpr Stage kStages[] = {Stage::verify, Stage::save, Stage::eeprom_serial, Stage::ram_load};

struct StageSweepCase {
    Stage stage;
    Kind kind;
};

void PrintTo(const StageSweepCase& sweep, std::ostream* out) {
    *out << name_of(sweep.stage) << ", " << name_of(sweep.kind);
}

// Four FPGA sectors, the last one partly padding.
const Bytes kFlashImage = fault_sweeps::pattern_bytes(3 * kFpgaSector + 1000, 51);

// The board of each operation, and its command line and outcome, run after run.
class StageBench : public DispatchTest {
protected:
    virtual_board::BoardModel& add_board(Stage stage) {
        if (stage == Stage::ram_load) {
            return bus().add_board({.name = "CYBOOT", .speed = "480"});
        }
        auto& board = bus().add_board();
        Bytes written = kFlashImage;
        written.resize(4 * kFpgaSector, 0x00);
        board.flash(FlashId::fpga).load(0, written);
        return board;
    }

    // Run `n` of the sweep: each writes other bytes, so that what an earlier run left cannot pass for it.
    UpdaterOptions options_for(Stage stage, int n) {
        UpdaterOptions options;
        options.retries = 1;
        switch (stage) {
        case Stage::verify:
            options.usb_fpga = true;
            options.verify_only = true;
            options.firmware_path = write_file("fpga.bit", kFlashImage);
            break;
        case Stage::save:
            options.usb_save_fpga = true;
            options.size = std::to_string(kFlashImage.size());
            options.firmware_path = (folder() / "saved.bin").string();
            break;
        case Stage::eeprom_serial:
            options.usb_write_serial = serial_digits(n);
            break;
        case Stage::ram_load: options.usb_recov = true; options.firmware_path = write_file("boot.img", boot_image(n));
            break;
        }
        return options;
    }

    static std::string serial_digits(int n) {
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", 0x0123456789000000ULL + static_cast<unsigned long long>(n));
        return digits;
    }

    static std::vector<fault_sweeps::RamSection> sections(int n) {
        return {{0x40000000, fault_sweeps::pattern_bytes(2048 + 512, static_cast<std::uint32_t>(60 + n))},
                {0x40010000, fault_sweeps::pattern_bytes(256, static_cast<std::uint32_t>(61 + n))}};
    }
    static Bytes boot_image(int n) { return fault_sweeps::boot_image(sections(n), 0x40000100); }

    // What a run `n` that ended well must have left; empty when it did.
    std::vector<std::string> broken(Stage stage, int n, virtual_board::BoardModel& board) {
        std::vector<std::string> wrong;
        const auto lock = bus().hold(board);
        switch (stage) {
        case Stage::verify: break;
        case Stage::save: {
            std::ifstream file(folder() / "saved.bin", std::ios::binary);
            const Bytes saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (saved != kFlashImage) {
                wrong.push_back("the saved file differs from the flash");
            }
            break;
        }
        case Stage::eeprom_serial: {
            const std::string digits = serial_digits(n);
            Bytes expected;
            for (int i = 7; i >= 0; --i) {
                expected.push_back(static_cast<unsigned char>(std::stoul(digits.substr(2 * i, 2), nullptr, 16)));
            }
            const auto stored = board.eeprom().read(0, 8);
            if (!std::equal(expected.begin(), expected.end(), stored.begin(), stored.end())) {
                wrong.push_back("the EEPROM holds other bytes");
            }
            break;
        }
        case Stage::ram_load:
            for (const auto& section : sections(n)) {
                const auto held = board.ram_bytes(section.address, section.data.size());
                if (!std::equal(held.begin(), held.end(), section.data.begin(), section.data.end())) {
                    wrong.push_back("the RAM holds other bytes");
                }
            }
            if (board.start_address() != 0x40000100u) {
                wrong.push_back("not started at its entry");
            }
            break;
        }
        return wrong;
    }
};

class StageRetrySweep : public StageBench, public ::testing::WithParamInterface<StageSweepCase> {};

TEST_P(StageRetrySweep, OneFaultCostsARetryNotTheRun) {
    const RetrySettings settings;
    const Stage stage = GetParam().stage;
    const Kind kind = GetParam().kind;
    auto& board = add_board(stage);
    const Outcome clean = run(options_for(stage, 0));
    ASSERT_EQ(clean.status, 0) << ::testing::PrintToString(clean.lines);
    ASSERT_THAT(broken(stage, 0, board), ElementsAre());
    virtual_board::Transcript transcript;
    {
        const auto lock = bus().hold(board);
        transcript = board.transcript();
    }
    // Before a serial number is written, the board's selection reads its system identifier.
    const int first = stage == Stage::eeprom_serial ? 2 : 1;
    // The EEPROM's serial read back and the save's sectors are what the run reports.
    const std::optional<std::uint8_t> reported = stage == Stage::save ? std::optional<std::uint8_t>(0xC6)
                                                                      : std::nullopt;

    int tried = 0;
    int survived = 0;
    const std::vector<int> positions = swept(transcript, first, 0);
    for (std::size_t n = 0; n < positions.size(); ++n) {
        const int k = positions[n];
        if (!noticeable(kind, transcript[static_cast<std::size_t>(k) - 1], reported) ||
            (kind == Kind::corrupt && stage == Stage::ram_load)) {
            continue;
        }
        ++tried;
        const int run_number = static_cast<int>(n) + 1;
        {
            const auto lock = bus().hold(board);
            board.clear_faults();
            board.clear_transcript();
            board.add_fault(fault_at(kind, k));
        }
        const Outcome faulty = run(options_for(stage, run_number));
        const std::vector<std::string> wrong = broken(stage, run_number, board);
        const bool took_retries = usb::retries_taken() == 0 ||
                                  (!faulty.lines.empty() && faulty.lines.back() == "Took 1 retry (--retries 1)");
        EXPECT_EQ(faulty.status, 0) << name_of(kind) << " at transfer " << k << ": "
                                    << ::testing::PrintToString(faulty.lines);
        EXPECT_THAT(wrong, ElementsAre()) << name_of(kind) << " at transfer " << k;
        EXPECT_TRUE(took_retries) << ::testing::PrintToString(faulty.lines);
        survived += faulty.status == 0 && wrong.empty() && took_retries ? 1 : 0;
    }
    report(name_of(stage), kind, transcript.size(), tried, survived);
}

std::vector<StageSweepCase> stage_sweeps() {
    std::vector<StageSweepCase> cases;
    for (const Stage stage : kStages) {
        for (const Kind kind : kKinds) {
            cases.push_back({stage, kind});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Operations, StageRetrySweep, ::testing::ValuesIn(stage_sweeps()),
                         [](const ::testing::TestParamInfo<StageSweepCase>& info) {
                             return std::string(name_of(info.param.stage)) + "_" + name_of(info.param.kind);
                         });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// What an operator reads of a retry: the Warning line of each new try, and the
// final line of a run that ended well on retries.

const std::string kSize = "[HAL][INFO] Size to flash 256 ";
const std::string kWrite = "[HAL][INFO] Write sector 0 ";
const std::string kBadFlash = "[HAL][WARNING] Bad flash ";
const std::string kDone = "Done ";
const std::string kUnplug = "Please, unplug the camera to reset it ";

struct LinesCase {
    const char* name;
    int retries;
    FaultRule fault;
    int status;
    std::vector<std::string> lines;
    Stage stage = Stage::verify;  // the operation when `firmware` is false
    bool firmware = true;         // one sector of controller firmware written on an erased flash
    std::optional<FaultRule> second = std::nullopt;
};

void PrintTo(const LinesCase& test_case, std::ostream* out) { *out << test_case.name; }

constexpr std::uint8_t kFx3Write = 0xC2;
constexpr std::uint8_t kFx3Read = 0xC3;
constexpr std::uint8_t kFx3EraseOrStatus = 0xC4;

const LinesCase kLinesCases[] = {
    {"ReadBackDiffers", 2, {.request = kFx3Read, .index = 0, .kind = FaultKind::corrupt}, 0,
     {kSize, kWrite, kBadFlash, "[HAL][WARNING] trying block 0 again (2 of 3): sector 0 read back other bytes", kWrite,
      kDone, kUnplug, "Took 1 retry (--retries 2)"}},
    {"WriteRefused", 2, {.request = kFx3Write, .kind = FaultKind::stall}, 0,
     {kSize, kWrite, "[HAL][ERROR] Error write : LIBUSB_ERROR_PIPE ", kBadFlash,
      "[HAL][WARNING] trying block 0 again (2 of 3): writing sector 0 failed", kWrite, kDone, kUnplug,
      "Took 1 retry (--retries 2)"}},
    {"EraseRefused", 1,
     {.request = kFx3EraseOrStatus, .direction = virtual_board::Direction::out, .kind = FaultKind::io_error}, 0,
     {kSize, "[HAL][WARNING] Error erase : LIBUSB_ERROR_IO ", kWrite,
      "[HAL][WARNING] trying block 0 again (2 of 2): the erase or the status request after it failed", kWrite,
      kDone, kUnplug,
      "Took 1 retry (--retries 1)"}},
    // The status after the write: asked again until ready before the read-back, and the block written again.
    {"StatusRefused", 1,
     {.request = kFx3EraseOrStatus, .direction = virtual_board::Direction::in, .nth = 2, .kind = FaultKind::stall}, 0,
     {kSize, kWrite, "[HAL][ERROR] Error reading status : LIBUSB_ERROR_PIPE ",
      "[HAL][WARNING] trying block 0 again (2 of 2): the status request after writing sector 0 failed", kWrite, kDone,
      kUnplug, "Took 1 retry (--retries 1)"}},
    {"NoAnswer", 1, {.request = kFx3Write, .kind = FaultKind::timeout}, 0,
     {kSize, kWrite, "[HAL][WARNING] trying block 0 again (2 of 2): the board did not answer", kWrite, kDone, kUnplug,
      "Took 1 retry (--retries 1)"}},
    {"KeptSectorUnreadable", 1, {.request = kFx3Read, .index = 7, .kind = FaultKind::short_length}, 0,
     {kSize, "[HAL][ERROR] Error read : sector 7 gave 128 bytes ",
      "[HAL][WARNING] trying the reads of block 0 again (2 of 2): sector 7 could not be read", kWrite, kDone, kUnplug,
      "Took 1 retry (--retries 1)"}},
    {"KeptSectorReadsDiffer", 1, {.request = kFx3Read, .index = 7, .kind = FaultKind::corrupt}, 0,
     {kSize,
      "[HAL][WARNING] trying the reads of block 0 again (2 of 2): two reads of what it keeps gave different data",
      kWrite, kDone, kUnplug, "Took 1 retry (--retries 1)"}},
    // Two faults in one block: the second try fails as the first, and the run with it.
    {"TwoFaultsInOneBlock", 1, {.request = kFx3Write, .every = true, .kind = FaultKind::corrupt}, 1,
     {kSize, kWrite, kBadFlash, "[HAL][WARNING] trying block 0 again (2 of 2): sector 0 read back other bytes", kWrite,
      kBadFlash,
      "[HAL][ERROR] Giving up on block 0 after 2 tries: sector 0 read back other bytes; it holds what was written but "
      "for sector 0",
      kDone, "Flashed 1 error(s) ", kUnplug}},
    // Silent when asked whether it is ready for the next try: lost, where the block is.
    {"SilentBeforeTheRetry", 1, {.request = kFx3Read, .index = 0, .kind = FaultKind::corrupt}, 1,
     {kSize, kWrite, kBadFlash, "[HAL][WARNING] trying block 0 again (2 of 2): sector 0 read back other bytes",
      "[HAL][ERROR] Flashing stopped at sector 0, 0 of 1 sectors written: the board stopped answering", kUnplug},
     Stage::verify, true,
     FaultRule{.request = kFx3EraseOrStatus, .direction = virtual_board::Direction::in, .nth = 3,
               .kind = FaultKind::timeout}},
    // A board that is gone is not asked again.
    {"BoardGone", 2, {.request = kFx3Write, .kind = FaultKind::gone}, 1, {kSize, kWrite, "[HAL][ERROR] Flashing stopped at sector 0, 0 of 1 sectors written: the board was unplugged or reset",
      kUnplug}},
    // Without retries, the same fault fails the run as it always has.
    {"NoRetries", 0, {.request = kFx3Read, .index = 0, .kind = FaultKind::corrupt}, 1,
     {kSize, kWrite, kBadFlash, kDone, "Flashed 1 error(s) ", kUnplug}},
    {"CheckReadRefused", 1, {.request = 0xC6, .index = 1, .kind = FaultKind::stall}, 0,
     {"[HAL][INFO] Size to verify 16384 ", "[HAL][ERROR] Error read : LIBUSB_ERROR_PIPE ",
      "[HAL][WARNING] trying sector 1 again (2 of 2): it did not read as the image has it",
      "The FPGA flash holds the image: 4 sectors verified", "Took 1 retry (--retries 1)"},
     Stage::verify, false},
    {"SaveReadShort", 1, {.request = 0xC6, .index = 2, .kind = FaultKind::short_length}, 0,
     {"[HAL][INFO] Size to read 13288 ", "[HAL][ERROR] Error read : sector 2 gave 2048 bytes ",
      "[HAL][WARNING] trying sector 2 again (2 of 2): it did not arrive in full", "SAVED",
      "Took 1 retry (--retries 1)"},
     Stage::save, false},
    {"EepromReadsBackWrong", 1, {.request = 0xBB, .kind = FaultKind::corrupt}, 0,
     {"Found System ID 0x30", "Writing serial 0123456789000000 ", "Using EEPROM address 0x5e (Tavik revB)",
      "The EEPROM holds serial number 0x01234567890000ff after writing 0x0123456789000000.",
      "trying the EEPROM serial number write again (2 of 2): it did not read back as written", kDone,
      "Took 1 retry (--retries 1)"},
     Stage::eeprom_serial, false},
    {"RamWriteRefused", 1, {.request = 0xA0, .nth = 2, .kind = FaultKind::io_error}, 0,
     {"[HAL][WARNING] trying the RAM write at 0x40000800 again (2 of 2): LIBUSB_ERROR_IO", "Firmware loaded to ram ",
      "Took 1 retry (--retries 1)"},
     Stage::ram_load, false},
};

class RetryLines : public StageBench, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(RetryLines, SayWhatIsTriedAgainAndHowItEnded) {
    const LinesCase& test_case = GetParam();
    usb::set_request_timeout_ms(kRequestLimitMs);
    virtual_board::BoardModel& board = test_case.firmware ? bus().add_board() : add_board(test_case.stage);
    board.add_fault(test_case.fault);
    if (test_case.second) {
        board.add_fault(*test_case.second);
    }
    UpdaterOptions options;
    if (test_case.firmware) {
        options.usb_fw = true;
        options.firmware_path = write_file("fw.img", fault_sweeps::pattern_bytes(256, 70));
    } else {
        options = options_for(test_case.stage, 0);
    }
    options.retries = test_case.retries;
    Outcome outcome = run(options);
    usb::set_request_timeout_ms(0);
    std::replace(outcome.lines.begin(), outcome.lines.end(),
                 "Saved 13288 bytes of the FPGA flash to " + (folder() / "saved.bin").string(), std::string("SAVED"));
    EXPECT_EQ(outcome.status, test_case.status);
    EXPECT_THAT(outcome.lines, ElementsAreArray(test_case.lines));
    if (test_case.firmware && test_case.status == 0) {
        const auto lock = bus().hold(board);
        const Bytes image = fault_sweeps::pattern_bytes(256, 70);
        const auto held = board.flash(FlashId::firmware).read(0, 256);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), held.begin(), held.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, RetryLines, ::testing::ValuesIn(kLinesCases),
                         [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A chip at its datasheet's speed: while it erases, it ignores writes.
class BusyChipRetry : public flash_test::TimedFlashBoardTest {};

TEST_F(BusyChipRetry, AFailedStatusRequestIsAskedAgainUntilTheChipIsReady) {
    time_flash(virtual_board::FlashTiming::typical);
    const RetrySettings settings;
    FlashCmd commands = FlashCmd::fpga_command_set();
    // The first status request after the erase fails while the chip still erases.
    board().add_fault({.request = commands.status_request, .direction = virtual_board::Direction::in,
                       .kind = FaultKind::stall});
    const Bytes image = fault_sweeps::pattern_bytes(2 * kFpgaSector, 80);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.flash(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 0);
    // The write after it found the chip ready: no read-back differed, the block was tried again for the status alone.
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][ERROR] Error reading status : LIBUSB_ERROR_PIPE ",
                            "[HAL][WARNING] trying block 0 again (2 of 2): the erase or the status request after it "
                            "failed"));
    const auto& transcript = board().transcript();
    const auto first_write = std::find_if(transcript.begin(), transcript.end(), [&](const auto& entry) {
        return !entry.setup.is_in() && entry.setup.request == commands.write_request;
    });
    ASSERT_NE(first_write, transcript.end());
    const auto& before = *(first_write - 1);
    EXPECT_TRUE(before.setup.is_in() && before.setup.request == commands.status_request && before.result == 1 &&
                before.data == std::vector<std::uint8_t>{0});
    EXPECT_EQ(flash_bytes(commands, 0, image.size()), image);
}

}  // namespace

namespace {

// --skip-unchanged reads a block before it decides to erase it: a read that
// failed is read again rather than taken for a difference that costs an erase.
class SurveyRetry : public flash_test::FlashBoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(SurveyRetry, AFailedReadIsReadAgainBeforeTheBlockIsErased) {
    const int retries = GetParam();
    usb::set_retry_limit(retries);
    FlashCmd commands = FlashCmd::fpga_command_set();
    const Bytes image = fault_sweeps::pattern_bytes(2 * kFpgaSector, 90);
    flash_memory(commands).load(0, image);
    board().add_fault({.request = commands.read_request, .index = 1, .kind = FaultKind::stall});
    FlashCmd::ChangedBlocks blocks;
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.flash_changed_blocks(handle(), image, 0, &errors, blocks), 0);
    usb::set_retry_limit(0);

    EXPECT_EQ(errors, 0);
    EXPECT_EQ(flash_bytes(commands, 0, image.size()), image);
    if (retries == 0) {
        EXPECT_EQ(blocks.changed, 1u);
        EXPECT_THAT(capture.lines(), ElementsAre("[HAL][WARNING] Error read : LIBUSB_ERROR_PIPE "));
    } else {
        EXPECT_EQ(blocks.changed, 0u);
        EXPECT_THAT(capture.lines(),
                    ElementsAre("[HAL][WARNING] Error read : LIBUSB_ERROR_PIPE ",
                                "[HAL][WARNING] trying sector 1 again (2 of 2): it did not arrive in full"));
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, SurveyRetry, ::testing::Values(0, 1));

}  // namespace
