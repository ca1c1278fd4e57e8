// Bad input at the edges a user reaches: command lines that name no runnable
// operation, firmware paths that are not plain readable files, files that change
// while they are read or are far too large, serial texts that are not a serial
// number, and boot images with a broken header or record. Each run must end with
// its own clear message and status 1 before the board is even looked for: the
// updater never initialises libusb, whatever board is attached, and its memory
// stays small whatever the file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fault_sweeps/board_bench.h"
#include "testing/fault_sweeps/sweep_operations.h"

namespace fault_sweeps {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using virtual_board::lines_of;

// A refused input must not cost more than this, whatever the file.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and quarantine come on top of the updater's own:
// the bound still catches an image read whole, not the sanitizer's share.
constexpr long kPeakMemoryLimitKib = 80 * 1024;
#else
constexpr long kPeakMemoryLimitKib = 40 * 1024;
#endif

std::vector<std::string> requests_of(const UpdaterRun& run) {
    std::vector<std::string> requests;
    for (const Transfer& transfer : run.transcript) {
        char text[32];
        std::snprintf(text, sizeof text, "%02x %02x %04x %04x %d", transfer.request_type, transfer.request,
                      transfer.value, transfer.index, transfer.length);
        requests.push_back(text);
    }
    return requests;
}

bool memories_untouched(const UpdaterRun& run) {
    const BoardMemories blank = blank_memories();
    for (Memory memory : {Memory::firmware_flash, Memory::fpga_flash, Memory::eeprom}) {
        const auto saved = run.after.of(memory);
        const Bytes& before = blank.of(memory);
        if (saved.size() != before.size() || !std::equal(saved.begin(), saved.end(), before.begin())) {
            return false;
        }
    }
    return run.ram.bytes.empty() && !run.ram.start_address;
}

// What the run observer saw from inside the updater (run_observer.cc).
struct Observed {
    std::vector<std::string> usb_calls;  // the libusb entry points called, in order
    std::optional<long> peak_rss_kib;    // none when the updater did not exit normally
};

Observed read_observations(const std::string& path) {
    Observed observed;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("peak_rss_kib ", 0) == 0) {
            observed.peak_rss_kib = std::stol(line.substr(13));
        } else {
            observed.usb_calls.push_back(line);
        }
    }
    return observed;
}

struct ObservedRun {
    UpdaterRun updater;
    Observed observed;

    std::vector<std::string> err() const { return lines_of(updater.process.err); }
    std::vector<std::string> out() const { return lines_of(updater.process.out); }
};

// How the updater is started inside the emulation.
struct Launch {
    std::vector<std::string> wrapper;      // a command that starts the rest (setpriv ...)
    std::vector<std::string> preload;      // libraries ahead of the observer
    std::vector<std::string> environment;  // VAR=value
    std::chrono::milliseconds limit = std::chrono::seconds(30);
};

const std::vector<std::string> kHolm = {"--board", "HOLM"};
const std::vector<std::string> kBootLoader = {"--board", "CYBOOT", "--speed", "480"};

class BadInputTest : public ::testing::Test {
protected:
    BadInputTest() : bench_(blank_memories()) {}

    const BoardBench& bench() const { return bench_; }

    // The updater under the runner, with the run observer preloaded.
    ObservedRun run(const std::vector<std::string>& board, const std::vector<std::string>& arguments,
                    const Launch& launch = {}) const {
        static std::atomic<int> next{0};
        const std::string observations = bench_.path("observed-" + std::to_string(next++) + ".txt");
        std::string preload;
        for (const std::string& library : launch.preload) {
            preload += library + ":";
        }
        preload += std::string(RUN_OBSERVER_LIBRARY) + ":libumockdev-preload.so.0";
        std::vector<std::string> launcher = launch.wrapper;
        launcher.insert(launcher.end(), {"env", "LD_PRELOAD=" + preload, "LUMORA_OBSERVER_FILE=" + observations});
        launcher.insert(launcher.end(), launch.environment.begin(), launch.environment.end());

        ObservedRun result{bench_.run(board, arguments, launch.limit, launcher), read_observations(observations)};
        unlink(observations.c_str());
        return result;
    }

    // A valid FX3 boot image, for the operations that load one.
    Bytes boot_image_bytes() const { return boot_image({{0x40000000, pattern_bytes(64, 3)}}, 0x40000000); }

    // A file the given operation accepts: a boot image for the RAM load, any bytes to flash.
    std::string valid_file(const std::string& option, const std::string& name) const {
        return bench_.input(name, option == "--usb-recov" ? boot_image_bytes() : pattern_bytes(3 * 4096, 7));
    }

    static const std::vector<std::string>& board_for(const std::string& option) {
        return option == "--usb-recov" ? kBootLoader : kHolm;
    }

private:
    BoardBench bench_;
};

// Ended by the updater itself, with status 1, before it touched USB at all.
void expect_refused_before_the_board(const ObservedRun& run) {
    EXPECT_FALSE(run.updater.process.timed_out) << "the run did not end";
    EXPECT_EQ(run.updater.process.exit_status, 1) << run.updater.process.err;
    EXPECT_THAT(run.observed.usb_calls, IsEmpty()) << "libusb must not even be initialised";
    EXPECT_THAT(run.updater.transcript, IsEmpty()) << "nothing may reach the board";
    EXPECT_TRUE(run.updater.saved && memories_untouched(run.updater));
}

void expect_small_peak_memory(const ObservedRun& run) {
    ASSERT_TRUE(run.observed.peak_rss_kib.has_value()) << "the updater did not exit normally: "
                                                       << run.updater.process.exit_status;
    EXPECT_LT(*run.observed.peak_rss_kib, kPeakMemoryLimitKib);
}

// What a refused firmware file looks like, per operation, after the line that tells why.
void expect_file_refused(const std::string& option, const std::string& path, const std::string& reason,
                         const ObservedRun& run) {
    expect_refused_before_the_board(run);
    if (option == "--usb-recov") {
        EXPECT_THAT(run.out(), ElementsAre("Failed to read firmware file " + path));
        EXPECT_THAT(run.err(), ElementsAre(reason, "Could not load firmware to RAM. Error: -2 "));
    } else {
        EXPECT_THAT(run.out(), IsEmpty());
        EXPECT_THAT(run.err(), ElementsAre(reason, "[HAL][ERROR] Unable to read " + path + " ", "Error while flashing "));
    }
}

class FirmwarePathTest : public BadInputTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FirmwarePathTest, DirectoryIsRefused) {
    const std::string folder = bench().path("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const ObservedRun run = this->run(board_for(GetParam()), {GetParam(), folder});
    expect_file_refused(GetParam(), folder, "[HAL][ERROR] Cannot read " + folder + ": it is a directory ", run);
    expect_small_peak_memory(run);
}

// Nobody writes to the FIFO: opening it must not hold the run for ever.
TEST_P(FirmwarePathTest, FifoWithoutWriterIsRefusedWithoutWaiting) {
    const std::string fifo = bench().path("a-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Launch launch;
    launch.limit = std::chrono::seconds(20);
    const ObservedRun run = this->run(board_for(GetParam()), {GetParam(), fifo}, launch);
    expect_file_refused(GetParam(), fifo, "[HAL][ERROR] Cannot read " + fifo + ": it holds no byte ", run);
    expect_small_peak_memory(run);
}

// Root reads any file: the run gets a root without the right to bypass file permissions.
TEST_P(FirmwarePathTest, FileWithoutReadPermissionIsRefused) {
    const std::string file = valid_file(GetParam(), "unreadable.bin");
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    const std::vector<std::string> without_file_rights = {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                                          "--inh-caps=-all", "--"};
    std::vector<std::string> probe = without_file_rights;
    probe.insert(probe.end(), {"head", "-c1", file});
    const virtual_board::RunResult can_read = virtual_board::run_process(probe, std::chrono::seconds(10));
    if (can_read.exit_status == 0 || can_read.err.find("Permission denied") == std::string::npos) {
        GTEST_SKIP() << "cannot drop root's right to read any file here (setpriv: " << can_read.err << ")";
    }

    Launch launch;
    launch.wrapper = without_file_rights;
    const ObservedRun run = this->run(board_for(GetParam()), {GetParam(), file}, launch);

    const std::string reason = std::string(GetParam()) == "--usb-recov"
                                   ? "[HAL][ERROR] File not found "
                                   : "[HAL][ERROR] Cannot open " + file + ": Permission denied ";
    expect_file_refused(GetParam(), file, reason, run);
}

struct Resize {
    const char* name;
    long new_size;
};

void PrintTo(const Resize& resize, std::ostream* out) { *out << resize.name << " to " << resize.new_size << " bytes"; }

class ResizedWhileReadTest : public BadInputTest,
                             public ::testing::WithParamInterface<std::tuple<const char*, Resize>> {};

// The file is cut short or grown by another program right after the updater's first
// read of it: half an image, or a mix of two, must not reach the board.
TEST_P(ResizedWhileReadTest, FileIsRefused) {
    const auto& [option, resize] = GetParam();
    const std::string file = valid_file(option, "changing.bin");
    // Ahead of the emulation's own preload library, which reads files without passing by.
    Launch launch;
    launch.preload = {RESIZE_ON_READ_LIBRARY};
    launch.environment = {"LUMORA_RESIZE_PATH=" + file, "LUMORA_RESIZE_TO=" + std::to_string(resize.new_size)};

    const ObservedRun run = this->run(board_for(option), {option, file}, launch);

    expect_file_refused(option, file, "[HAL][ERROR] File changed size while it was read: " + file + " ", run);
}

const char* const kFileOperations[] = {"--usb-fpga", "--usb-fw", "--usb-recov"};

INSTANTIATE_TEST_SUITE_P(Operations, FirmwarePathTest, ::testing::ValuesIn(kFileOperations),
                         [](const auto& info) { return std::string(info.param + 6); });

INSTANTIATE_TEST_SUITE_P(Operations, ResizedWhileReadTest,
                         ::testing::Combine(::testing::ValuesIn(kFileOperations),
                                            ::testing::Values(Resize{"Cut", 6}, Resize{"Grown", 100000})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) + 6) + "_" + std::get<1>(info.param).name;
                         });

// Files far larger than their target, or without end: refused from their size, or
// after one byte past the limit, in little memory and without an abort.
struct HugeInputCase {
    const char* name;
    std::string option;
    std::string path;  // "@sparse" is a 300 MB file with nothing in it
    std::vector<std::string> err;
    std::vector<std::string> out;
};

void PrintTo(const HugeInputCase& huge, std::ostream* out) { *out << huge.name; }

class HugeInputTest : public BadInputTest, public ::testing::WithParamInterface<HugeInputCase> {};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_P(HugeInputTest, IsRefusedInLittleMemory) {
    const std::string sparse = bench().path("sparse.bin");
    {
        std::ofstream create(sparse);
    }
    ASSERT_EQ(truncate(sparse.c_str(), 300L * 1000 * 1000), 0);
    const std::string path = replaced(GetParam().path, "@sparse", sparse);

    const ObservedRun run = this->run(board_for(GetParam().option), {GetParam().option, path});

    expect_refused_before_the_board(run);
    std::vector<std::string> err, out;
    for (const std::string& line : GetParam().err) {
        err.push_back(replaced(line, "@sparse", sparse));
    }
    for (const std::string& line : GetParam().out) {
        out.push_back(replaced(line, "@sparse", sparse));
    }
    EXPECT_THAT(run.err(), ElementsAreArray(err));
    EXPECT_THAT(run.out(), ElementsAreArray(out));
    expect_small_peak_memory(run);
}

const std::string kFirmwareFlashTooSmall = " is larger than 16777216 bytes, 65536 sectors of 256 bytes ";
const std::string kBootImageTooLarge = "[HAL][ERROR] File size exceeds maximum firmware image size ";

INSTANTIATE_TEST_SUITE_P(
    Files, HugeInputTest,
    ::testing::Values(
        HugeInputCase{"EndlessDeviceToFlash", "--usb-fw", "/dev/zero",
                      {"[HAL][ERROR] Image does not fit in the flash: /dev/zero" + kFirmwareFlashTooSmall,
                       "Error while flashing "},
                      {}},
        HugeInputCase{"SparseFileToFlash", "--usb-fw", "@sparse",
                      {"[HAL][ERROR] Image does not fit in the flash: @sparse" + kFirmwareFlashTooSmall,
                       "Error while flashing "},
                      {}},
        HugeInputCase{"SparseFileToTheFpgaFlash", "--usb-fpga", "@sparse",
                      {"[HAL][ERROR] Image does not fit in the flash: @sparse is larger than 268435456 bytes, 65536 "
                       "sectors of 4096 bytes ",
                       "Error while flashing "},
                      {}},
        HugeInputCase{"EndlessDeviceToRam", "--usb-recov", "/dev/zero",
                      {kBootImageTooLarge, "Could not load firmware to RAM. Error: -2 "},
                      {"Failed to read firmware file /dev/zero"}},
        HugeInputCase{"SparseFileToRam", "--usb-recov", "@sparse",
                      {kBootImageTooLarge, "Could not load firmware to RAM. Error: -2 "},
                      {"Failed to read firmware file @sparse"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SerialTextCase {
    const char* name;
    std::string text;
    int status;
    std::string message;  // the line that tells why; empty when none is due
};

void PrintTo(const SerialTextCase& text_case, std::ostream* out) { *out << text_case.name; }

class SerialTextTest : public BadInputTest, public ::testing::WithParamInterface<SerialTextCase> {};

// Whatever the text, the board is never asked for anything, its EEPROM and flashes
// stay as they were, and the text's own problem is what the operator reads.
TEST_P(SerialTextTest, IsRefusedBeforeTheBoard) {
    const SerialTextCase& text_case = GetParam();
    const ObservedRun run = this->run({"--board", "HOLM", "--system-id", "0x30"},
                                      {"--usb-write-serial", text_case.text});

    EXPECT_FALSE(run.updater.process.timed_out);
    EXPECT_EQ(run.updater.process.exit_status, text_case.status) << run.updater.process.err;
    EXPECT_TRUE(run.updater.saved && memories_untouched(run.updater));
    EXPECT_THAT(requests_of(run.updater), IsEmpty());
    if (text_case.message.empty()) {
        // An empty text names no serial number at all: no operation, no request.
        EXPECT_THAT(run.err(), ::testing::Not(Contains(::testing::StartsWith("Writing serial"))));
    } else {
        expect_refused_before_the_board(run);
        EXPECT_THAT(run.err(), ElementsAre(text_case.message));
    }
}

const std::string kNotHex = "Error while flashing Serial: serial must only contains Hexadecimal characters ";
const std::string kTooLong = "Error while flashing Serial : Serial must be 64Bits max ";

INSTANTIATE_TEST_SUITE_P(
    Texts, SerialTextTest,
    ::testing::Values(SerialTextCase{"Empty", "", 0, ""},
                      SerialTextCase{"OneBlank", " ", 1, kNotHex},
                      SerialTextCase{"LeadingBlanks", "  12", 1, kNotHex},
                      SerialTextCase{"TrailingBlank", "12 ", 1, kNotHex},
                      SerialTextCase{"Tab", "\t12", 1, kNotHex},
                      SerialTextCase{"BlankAfterPrefix", "0x 12", 1, kNotHex},
                      // "0x$SERIAL" with an empty variable: no serial number, not serial number 0.
                      SerialTextCase{"PrefixAlone", "0x", 1, kNotHex},
                      SerialTextCase{"PrefixAndBlanks", "0x   ", 1, kNotHex},
                      SerialTextCase{"NonAsciiLetter", "\xc3\xa9", 1, kNotHex},
                      SerialTextCase{"InvalidUtf8", "\xff\xfe" "12", 1, kNotHex},
                      SerialTextCase{"SixteenNonAsciiBytes", std::string(16, '\x80'), 1, kNotHex},
                      SerialTextCase{"SeventeenDigits", "12345678901234567", 1, kTooLong},
                      SerialTextCase{"PrefixAndSeventeenDigits", "0x12345678901234567", 1, kTooLong},
                      SerialTextCase{"NineNonAsciiLetters", std::string(9, '\xc3') + std::string(9, '\xa9'), 1,
                                     kTooLong},
                      SerialTextCase{"HundredThousandDigits", std::string(100000, 'a'), 1, kTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

struct BootImageCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string message;  // on standard error, or on standard output for the download's own lines
    int code;             // of "Could not load firmware to RAM. Error:"
};

void PrintTo(const BootImageCase& image_case, std::ostream* out) { *out << image_case.name; }

class BootImageTest : public BadInputTest, public ::testing::WithParamInterface<BootImageCase> {};

void put_word(Bytes& image, std::size_t at, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

// Two sections of 16 words at 0x40000000 and 0x40001000, then the end record.
constexpr std::size_t kSecondRecord = 4 + 8 + 64;
constexpr std::size_t kEndRecord = kSecondRecord + 8 + 64;

// The image is checked whole, checksum included, before the board is looked for.
TEST_P(BootImageTest, IsRefusedWithItsReasonAndNothingSent) {
    Bytes image = boot_image({{0x40000000, pattern_bytes(64, 1)}, {0x40001000, pattern_bytes(64, 2)}}, 0x40000000);
    ASSERT_EQ(image.size(), kEndRecord + 12);
    GetParam().damage(image);
    const std::string file = bench().input("damaged.img", image);

    const ObservedRun run = this->run(kBootLoader, {"--usb-recov", file});

    expect_refused_before_the_board(run);
    std::vector<std::string> lines = run.err();
    const std::vector<std::string> out = run.out();
    lines.insert(lines.end(), out.begin(), out.end());
    EXPECT_THAT(lines, Contains(GetParam().message));
    EXPECT_THAT(run.err(), Contains("Could not load firmware to RAM. Error: " + std::to_string(GetParam().code) + " "));
    EXPECT_FALSE(run.updater.ram.start_address) << "a damaged image must not be started";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BootImageTest,
    ::testing::Values(
        BootImageCase{"FirstSignatureByte", [](Bytes& b) { b[0] = 'X'; },
                      "[HAL][ERROR] Image does not have 'CY' at start. aborting ", -2},
        BootImageCase{"SecondSignatureByte", [](Bytes& b) { b[1] = 'y'; },
                      "[HAL][ERROR] Image does not have 'CY' at start. aborting ", -2},
        BootImageCase{"ControlByteDataOnly", [](Bytes& b) { b[2] |= 0x01; },
                      "[HAL][ERROR] Image does not contain executable code ", -2},
        BootImageCase{"ImageType", [](Bytes& b) { b[3] = 0xB1; }, "[HAL][ERROR] Not a normal FW binary with checksum ",
                      -2},
        BootImageCase{"NegativeSectionLength", [](Bytes& b) { put_word(b, 4, 0xFFFFFFF0u); },
                      "Malformed firmware binary: negative section length at offset 4", -5},
        BootImageCase{"SectionLengthPastTheFile", [](Bytes& b) { put_word(b, kSecondRecord, 0x00100000u); },
                      "Malformed firmware binary: section data runs past the end of the file at offset 76", -5},
        BootImageCase{"HugeSectionLength", [](Bytes& b) { put_word(b, 4, 0x7FFFFFFFu); },
                      "Malformed firmware binary: section data runs past the end of the file at offset 4", -5},
        BootImageCase{"EndRecordCut", [](Bytes& b) { b.resize(kEndRecord + 8); },
                      "Malformed firmware binary: end record runs past the end of the file at offset 148", -5},
        BootImageCase{"RecordHeaderCut", [](Bytes& b) { b.resize(kEndRecord + 4); },
                      "Malformed firmware binary: record header runs past the end of the file at offset 148", -5},
        BootImageCase{"NoEndRecord", [](Bytes& b) { b.resize(kEndRecord); },
                      "Malformed firmware binary: no end record at offset 148", -5},
        BootImageCase{"Checksum", [](Bytes& b) { ++b[kEndRecord + 8]; }, "Checksum error in firmware binary", -4},
        BootImageCase{"Empty", [](Bytes& b) { b.clear(); }, "Could not load firmware to RAM. Error: -2 ", -2},
        BootImageCase{"OneByte", [](Bytes& b) { b.resize(1); },
                      "Malformed firmware binary: file shorter than its 4-byte header at offset 0", -5},
        BootImageCase{"HeaderOnly", [](Bytes& b) { b.resize(4); },
                      "Malformed firmware binary: no end record at offset 4", -5},
        BootImageCase{"FiveBytes", [](Bytes& b) { b.resize(5); },
                      "Malformed firmware binary: record header runs past the end of the file at offset 4", -5},
        BootImageCase{"OneByteOverTheMaximumSize", [](Bytes& b) { b.resize(512 * 1024 + 1, 0); },
                      "[HAL][ERROR] File size exceeds maximum firmware image size ", -2}),
    [](const auto& info) { return std::string(info.param.name); });

// Command lines that name no operation the updater can run, or give it an input it
// cannot use. "@name" stands for the path of a file of the test.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> err;
    std::vector<std::string> out = {};
};

void PrintTo(const CommandLineCase& command_line, std::ostream* out) { *out << command_line.name; }

class RefusedCommandLine : public BadInputTest, public ::testing::WithParamInterface<CommandLineCase> {
protected:
    std::string resolved(std::string text) const {
        for (const char* name : {"fw.img", "boot.img", "empty.img", "missing.img", "no-end.img", "missing/saved.bin"}) {
            text = replaced(text, std::string("@") + name, bench().path(name));
        }
        return text;
    }

    std::vector<std::string> resolved(const std::vector<std::string>& texts) const {
        std::vector<std::string> result;
        for (const std::string& text : texts) {
            result.push_back(resolved(text));
        }
        return result;
    }
};

// Each problem is reported as itself, not as the "No device to flash" of a
// board search that should never have started.
TEST_P(RefusedCommandLine, IsReportedAsItselfBeforeLibusbIsInitialised) {
    bench().input("fw.img", pattern_bytes(4096, 5));
    bench().input("boot.img", boot_image_bytes());
    bench().input("empty.img", {});
    Bytes no_end = boot_image_bytes();
    no_end.resize(no_end.size() - 12);
    bench().input("no-end.img", no_end);

    const ObservedRun run = this->run(kHolm, resolved(GetParam().arguments));

    expect_refused_before_the_board(run);
    EXPECT_THAT(run.err(), ElementsAreArray(resolved(GetParam().err)));
    EXPECT_THAT(run.out(), ElementsAreArray(resolved(GetParam().out)));
}

std::string needs_a_file(const std::string& option) {
    return "Invalid programming arguments : " + option + " needs a file: give its path after the options or with -f. ";
}

std::string one_at_a_time(const std::string& options) {
    return "Invalid programming arguments : only one operation can run at a time, but " + options + " were given. ";
}

INSTANTIATE_TEST_SUITE_P(
    Problems, RefusedCommandLine,
    ::testing::Values(
        CommandLineCase{"FirmwareFlashWithoutFile", {"--usb-fw"}, {needs_a_file("--usb-fw")}},
        CommandLineCase{"FpgaFlashWithoutFile", {"--usb-fpga"}, {needs_a_file("--usb-fpga")}},
        CommandLineCase{"RamLoadWithoutFile", {"--usb-recov"}, {needs_a_file("--usb-recov")}},
        CommandLineCase{"FileWithoutOperation",
                        {"@fw.img"},
                        {"Invalid programming arguments : the file @fw.img was given without --usb-fpga, --usb-fw, "
                         "--usb-recov, --usb-save-fpga or --usb-save-fw to use it. "}},
        CommandLineCase{"RamLoadAndSerialWrite",
                        {"--usb-recov", "@boot.img", "--usb-write-serial", "12"},
                        {one_at_a_time("--usb-recov and --usb-write-serial")}},
        CommandLineCase{"SerialWriteAndRead",
                        {"--usb-write-serial", "12", "--usb-read-serial"},
                        {one_at_a_time("--usb-write-serial and --usb-read-serial")}},
        CommandLineCase{"BothFlashes",
                        {"--usb-fpga", "--usb-fw", "@fw.img"},
                        {"Invalid programming arguments : only one of --usb-fpga or --usb-fw parameter can be used "
                         "at the same time. "}},
        CommandLineCase{"SerialPrefixAlone",
                        {"--usb-write-serial", "0x"},
                        {"Error while flashing Serial: serial must only contains Hexadecimal characters "}},
        CommandLineCase{"SerialTooLong",
                        {"--usb-write-serial", "12345678901234567"},
                        {"Error while flashing Serial : Serial must be 64Bits max "}},
        CommandLineCase{"MissingImageToFlash",
                        {"--usb-fw", "@missing.img"},
                        {"[HAL][ERROR] Cannot open @missing.img: No such file or directory ",
                         "[HAL][ERROR] Unable to read @missing.img ", "Error while flashing "}},
        CommandLineCase{"EmptyImageToFlash",
                        {"--usb-fpga", "@empty.img"},
                        {"[HAL][ERROR] Cannot read @empty.img: it holds no byte ",
                         "[HAL][ERROR] Unable to read @empty.img ", "Error while flashing "}},
        CommandLineCase{"MissingBootImage",
                        {"--usb-recov", "@missing.img"},
                        {"[HAL][ERROR] Failed to stat file @missing.img ", "Could not load firmware to RAM. Error: -2 "},
                        {"Failed to read firmware file @missing.img"}},
        CommandLineCase{"BootImageWithoutEndRecord",
                        {"--usb-recov", "@no-end.img"},
                        {"Could not load firmware to RAM. Error: -5 "},
                        {"Malformed firmware binary: no end record at offset 76"}},
        CommandLineCase{"UnknownRevision",
                        {"--usb-fw", "@fw.img", "--tavik-revision", "revC"},
                        {"Invalid board revision for --tavik-revision.", "Expected values are:  revA, revB "}},
        CommandLineCase{"MissingImageToVerify",
                        {"--usb-fpga", "@missing.img", "--verify-only"},
                        {"[HAL][ERROR] Cannot open @missing.img: No such file or directory ",
                         "[HAL][ERROR] Unable to read @missing.img ", "Error while verifying "}},
        CommandLineCase{"SaveLargerThanTheFlash",
                        {"--usb-save-fw", "@fw.img", "--size", "17M"},
                        {"Invalid size for --size: 17M is more than the 16777216 bytes (16M) of the firmware flash"}},
        CommandLineCase{"SaveIntoAMissingFolder",
                        {"--usb-save-fpga", "@missing/saved.bin", "--size", "4K"},
                        {"Cannot write @missing/saved.bin: No such file or directory"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The other side of the proof above: a command line that needs the board shows
// its libusb calls to the observer.
TEST_F(BadInputTest, ObserverSeesTheBoardLookedFor) {
    const ObservedRun run = this->run({"--board", "HOLM", "--system-id", "0x30"}, {"--usb-read-serial"});
    EXPECT_EQ(run.updater.process.exit_status, 0) << run.updater.process.err;
    EXPECT_THAT(run.observed.usb_calls, Contains("libusb_init"));
    EXPECT_THAT(run.observed.usb_calls, Contains("libusb_open"));
    EXPECT_THAT(requests_of(run.updater), Contains("c0 72 0000 0000 2"));
    EXPECT_TRUE(run.observed.peak_rss_kib.has_value());
}

}  // namespace
}  // namespace fault_sweeps
