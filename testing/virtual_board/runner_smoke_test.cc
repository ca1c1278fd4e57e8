// End to end: the runner starts the emulated board and a real libusb program talks to it
// from another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/boot_image.h"
#include "testing/virtual_board/run_process.h"

namespace virtual_board {
namespace {

using namespace std::chrono_literals;

class RunnerSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/virtual-board-smoke-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const char* name) const { return folder_ + "/" + name; }
  const std::string& folder() const { return folder_; }

  // Runs the probe in `mode` under the runner with `options`.
  RunResult run_probe(std::vector<std::string> options, const char* mode) {
    options.insert(options.begin(), VIRTUAL_BOARD_RUNNER);
    options.insert(options.end(), {"--", VIRTUAL_BOARD_PROBE, mode});
    return run_process(options, 20s);
  }

  std::string text_of(const char* name) const {
    auto bytes = read_file(path(name));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  }

 private:
  std::string folder_;
};

TEST_F(RunnerSmoke, ProbeReadsSystemIdAndLoadedFlash) {
  ASSERT_TRUE(write_file(path("fw.bin"), std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  RunResult run = run_probe({"--system-id", "0x23", "--fw-flash-in", path("fw.bin"), "--fw-flash-out",
                             path("fw-out.bin"), "--transcript", path("transcript.txt"), "--counts", path("counts.txt")},
                            "id");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "system id 0x23\nsector 0 deadbeef\n");
  const std::string transcript = text_of("transcript.txt");
  EXPECT_EQ(transcript.substr(0, transcript.find('\n') + 1), "c0 72 0000 0000 2 2 2300\n");
  EXPECT_EQ(transcript.substr(transcript.find('\n') + 1, 32), "c0 c3 0000 0000 256 256 deadbeef");
  // Two transfers of 0.15 ms, one sector of 256 bytes over the SPI bus.
  EXPECT_EQ(text_of("counts.txt"), "72 in 1\nc3 in 1\nboard-time 0.4 0.0 0.1 0.3 0.0\n");

  auto saved = read_file(path("fw-out.bin"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 16u * 1024 * 1024);
  EXPECT_EQ(std::vector<uint8_t>(saved->begin(), saved->begin() + 5), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0xFF}));
}

TEST_F(RunnerSmoke, InjectedStallReachesTheProgram) {
  RunResult run = run_probe({"--fault", "request=0x72,kind=stall", "--transcript", path("transcript.txt")}, "id");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "transfer: LIBUSB_ERROR_PIPE\n");
  EXPECT_EQ(text_of("transcript.txt"), "c0 72 0000 0000 2 -32 -\n");
}

TEST_F(RunnerSmoke, ExtraAndUnopenableDevicesAreListed) {
  RunResult run = run_probe({"--add-board", "CYBOOT:480", "--add-unopenable", "GALEN"}, "list");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "devices 9\nCYBOOT open\nGALEN cannot open\nHOLM open\n")
      << "three boards, each on a controller with its two root hubs";
}

TEST_F(RunnerSmoke, BoardOptionsAfterAPortAreThatBoardsOwn) {
  ASSERT_TRUE(write_file(path("fw.bin"), std::vector<uint8_t>{0xCA, 0xFE}));
  RunResult run = run_probe({"--port", "1-1.1", "--board", "GALEN", "--system-id", "0x31", "--transcript",
                             path("galen.txt"), "--port", "1-1.2", "--system-id", "0x23", "--fw-flash-in",
                             path("fw.bin"), "--transcript", path("holm.txt")},
                            "id");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "system id 0x23\nsector 0 cafeffff\n");
  EXPECT_EQ(text_of("galen.txt"), "");
  EXPECT_EQ(text_of("holm.txt").substr(0, 25), "c0 72 0000 0000 2 2 2300\n");
}

struct LayoutCase {
  std::vector<std::string> options;
  const char* listing;  // what the probe lists
};

TEST_F(RunnerSmoke, TheBoardOnABusOfItsOwnIsThereUnlessPortsAloneAreGiven) {
  const LayoutCase cases[] = {
      {{}, "devices 3\nHOLM open\n"},
      {{"--board", "none"}, "devices 2\n"},  // the two root hubs of an empty controller
      {{"--board", "none", "--add-unopenable", "GALEN"}, "devices 3\nGALEN cannot open\n"},
      {{"--port", "1-1.1", "--board", "CYBOOT"}, "devices 5\nCYBOOT open\n"},  // and both halves of the hub
      {{"--board", "ORVANE", "--port", "1-1.1", "--board", "CYBOOT", "--port", "1-1.2", "--board", "GALEN",
        "--unopenable"},
       "devices 9\nCYBOOT open\nGALEN cannot open\nORVANE open\n"},
  };
  for (const LayoutCase& c : cases) {
    RunResult run = run_probe(c.options, "list");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.listing);
  }
}

// The node given to one user: that user opens the board, another user lists it
// and gets LIBUSB_ERROR_ACCESS, and the board given to nobody stays root's.
TEST_F(RunnerSmoke, ANodeGivenToAUserOpensForThatUserAndRootAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give nodes away and act as other users";
  const struct {
    const char* user;
    const char* listing;
  } cases[] = {
      {"65534", "devices 6\nGALEN cannot open\nHOLM open\n"},
      {"65533", "devices 6\nGALEN cannot open\nHOLM cannot open\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string as_user = std::string("--reuid=") + c.user;
    const std::string as_group = std::string("--regid=") + c.user;
    RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--port", "1-1.1", "--node-user", "65534", "--port", "1-1.2",
                                 "--board", "GALEN", "--", "setpriv", as_user, as_group, "--clear-groups",
                                 VIRTUAL_BOARD_PROBE, "list"},
                                20s);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.listing);
  }
}

TEST_F(RunnerSmoke, BootLoaderRamAndStartAreSaved) {
  RunResult run = run_probe({"--board", "CYBOOT", "--speed", "480", "--leave-after-start", "--ram-out", path("ram.txt")},
                            "boot");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(text_of("ram.txt"), "start 40000030\n40000000 01020304\n");
}

TEST_F(RunnerSmoke, EepromImageIsLoadedAndSavedWhole) {
  ASSERT_TRUE(write_file(path("eeprom.bin"), std::vector<uint8_t>{1, 2, 3}));
  RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--eeprom-in", path("eeprom.bin"), "--eeprom-out",
                               path("eeprom-out.bin"), "--", "true"},
                              20s);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::vector<uint8_t> expected(128 * 1024, 0xFF);
  expected[0] = 1;
  expected[1] = 2;
  expected[2] = 3;
  EXPECT_EQ(read_file(path("eeprom-out.bin")), expected);
}

TEST_F(RunnerSmoke, RefusesAnImageLargerThanTheMemory) {
  ASSERT_TRUE(write_file(path("eeprom.bin"), std::vector<uint8_t>(128 * 1024 + 1, 0)));
  RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--eeprom-in", path("eeprom.bin"), "--", "true"}, 20s);
  EXPECT_EQ(run.exit_status, 125);
  EXPECT_NE(run.err.find("is larger than the EEPROM"), std::string::npos) << run.err;
}

// A chain at one port: the boot loader leaves after its start request, a second one comes
// back in its place and leaves in its turn, then the camera comes: each timed from the
// departure of the one before it.
TEST_F(RunnerSmoke, BoardsComeBackAtAPortOneAfterAnother) {
  const std::string probe = VIRTUAL_BOARD_PROBE;
  RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--port", "1-1", "--board", "CYBOOT", "--speed", "480",
                               "--leave-after-start", "--ram-out", path("boot.txt"), "--port", "1-1", "--board",
                               "CYBOOT", "--speed", "480", "--back-after", "100", "--leave-after-start", "--ram-out",
                               path("again.txt"), "--port", "1-1", "--back-after", "100", "--", "sh", "-c",
                               "$0 boot && $0 boot && $0 wait HOLM", probe},
                              20s);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "HOLM open\n");
  EXPECT_EQ(text_of("boot.txt"), "start 40000030\n40000000 01020304\n");
  EXPECT_EQ(text_of("again.txt"), "start 40000030\n40000000 01020304\n");
}

TEST_F(RunnerSmoke, ABoardPluggedInLaterCanBeUnopenable) {
  RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--port", "1-1", "--board", "GALEN", "--unopenable",
                               "--plug-in-after", "50", "--", VIRTUAL_BOARD_PROBE, "wait", "GALEN"},
                              20s);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "GALEN cannot open\n");
}

// Programs started at once each watch the bus through a udev monitor of their own, alike
// down to its descriptor number: each one hears the board come, and none fails to start
// watching. (One that starts after the board came finds it in the list anyway.)
TEST_F(RunnerSmoke, EachOfProgramsStartedTogetherHearsABoardPluggedIn) {
  std::string script;
  for (int i = 0; i < 8; ++i) script += "$0 wait HOLM >" + folder() + "/" + std::to_string(i) + ".out & p=\"$p $!\"; ";
  script += "failed=0; for p in $p; do wait $p || failed=$((failed+1)); done; cat " + folder() +
            "/*.out; echo failed $failed";
  RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--port", "1-1", "--plug-in-after", "500", "--", "sh", "-c",
                               script, VIRTUAL_BOARD_PROBE},
                              20s);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "HOLM open\nHOLM open\nHOLM open\nHOLM open\nHOLM open\nHOLM open\nHOLM open\nHOLM open\nfailed 0\n")
      << run.err;
}

// Started with standard output and error closed, as by `runner ... >&- 2>&-`: the command
// finds the descriptors the runner was given (from the test program, whatever it holds),
// standard output and error still closed, and none of the runner's own in their place or
// beside them; the boards work.
TEST_F(RunnerSmoke, TheCommandGetsTheDescriptorsTheRunnerWasGiven) {
  const std::string list = "for fd in 0 1 2 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && echo \"$fd open\" >> ";
  const std::string command = list + path("command.txt") + "; done; $0 list >> " + path("command.txt") + "; $0 boot";
  RunResult run = run_process({"sh", "-c", "exec >&- 2>&-; " + list + path("runner.txt") + "; done; exec \"$@\"", "sh",
                               VIRTUAL_BOARD_RUNNER, "--board", "CYBOOT", "--speed", "480", "--leave-after-start",
                               "--ram-out", path("ram.txt"), "--", "sh", "-c", command, VIRTUAL_BOARD_PROBE},
                              20s);
  EXPECT_EQ(run.exit_status, 0);
  const std::string given = text_of("runner.txt");
  EXPECT_EQ(given.find("1 open"), std::string::npos) << given;
  EXPECT_EQ(text_of("command.txt"), given + "devices 3\nCYBOOT open\n") << "both root hubs and the board";
  EXPECT_EQ(text_of("ram.txt"), "start 40000030\n40000000 01020304\n");
}

// A libusb program that lets libusb detach and reattach kernel drivers: releasing the
// interface asks the kernel to bind a driver again, which finds none for the board.
TEST_F(RunnerSmoke, AutoDetachReleasesTheInterfaceWithoutAMessage) {
  RunResult run = run_probe({}, "release");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
}

// libusb_wrap_sys_device: libusb learns the device from the node alone, its address
// through USBDEVFS_CONNINFO, its speed through USBDEVFS_GET_SPEED, its descriptors by
// reading the node and its configuration by a control transfer.
TEST_F(RunnerSmoke, LibusbWrapsANodeOpenedByTheProgram) {
  RunResult run = run_probe({"--speed", "480", "--system-id", "0x23", "--transcript", path("transcript.txt")}, "wrap");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "wrapped 04b4:00f5 speed 3 address 2\nsystem id 0x23\nsector 0 ffffffff\n");
  EXPECT_EQ(text_of("transcript.txt").substr(0, 48), "80 08 0000 0000 1 1 01\nc0 72 0000 0000 2 2 2300\n");
}

struct InterruptCase {
  const char* keys;    // typed once the command is ready
  const char* to_parent;  // "parent": the command signals the runner itself
  const char* seen;
};

// The terminal signals its foreground process group: the command alone, as a shell would
// have started it, not the runner too, which passes on what is sent to it alone.
TEST(RunnerTerminal, ASignalReachesTheCommandOnce) {
  const InterruptCase cases[] = {
      {"\x03", "", "ready\nSIGINT from the terminal\n"},
      {"", "parent", "ready\nSIGINT from a process\n"},
  };
  for (const InterruptCase& c : cases) {
    TerminalSetting terminal;
    terminal.keys = c.keys;
    terminal.type_after = "ready\n";
    RunResult run = run_in_terminal({VIRTUAL_BOARD_RUNNER, "--", VIRTUAL_BOARD_PROBE, "interrupts", c.to_parent}, 20s,
                                    terminal);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, c.seen);
  }
}

// The shell that started the runner has its terminal back afterwards (the runner does not
// stop for taking it back from the background).
TEST(RunnerTerminal, TheTerminalIsTheShellsAgainAfterTheRun) {
  // /proc/PID/stat: field 5 is the process group, 8 the terminal's foreground group.
  const std::string script =
      "\"$0\" -- true; awk '{ print ($5 == $8 ? \"foreground\" : \"background\") }' /proc/$$/stat";
  RunResult run = run_in_terminal({"sh", "-c", script, VIRTUAL_BOARD_RUNNER}, 20s);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "foreground\n");
}

// Each line of `text` with its first field (the time) taken off, those of `port` alone.
std::string events_at(const std::string& text, const std::string& port) {
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at) + 1;
    const std::string line = text.substr(at, end - at);
    const std::string rest = line.substr(line.find(' ') + 1);
    if (rest.rfind(port + " ", 0) == 0) kept += rest;
    at = end;
  }
  return kept;
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) lines.push_back(text.substr(at, text.find('\n', at) - at));
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  return joined;
}

// Two ports, two blank boards each, and a station that takes each board one step further
// each time it appears: the operator follows every board from the boot loader through the
// flash programmer and a power cycle to the camera with its serial number, then plugs in
// the next, and stops the station once both ports are done.
TEST_F(RunnerSmoke, TheOperatorTakesEachBoardThroughItsStepsAndThenStopsTheCommand) {
  RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--operator", "2-1.1,2-1.2", "--operator-boards", "2",
                               "--handling", "50", "--settle", "100", "--restart-after", "100",
                               "--operator-dir", folder(), "--", VIRTUAL_BOARD_PROBE, "station"},
                              20s);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(sorted_lines(run.out),
            "1-1.1 CYBOOT\n1-1.1 CYBOOT\n1-1.2 CYBOOT\n1-1.2 CYBOOT\n2-1.1 CYFLASH\n2-1.1 CYFLASH\n2-1.1 HOLM\n"
            "2-1.1 HOLM\n2-1.2 CYFLASH\n2-1.2 CYFLASH\n2-1.2 HOLM\n2-1.2 HOLM\nstopped by signal 15\n");
  const std::string events = text_of("events.txt");
  for (const std::string port : {"2-1.1", "2-1.2"}) {
    std::string expected;
    for (const char* board : {"1", "2"}) {
      for (const char* event : {"plug-in CYBOOT", "left CYBOOT", "back CYFLASH", "replug HOLM", "take-out HOLM"}) {
        expected += port + " " + board + " " + event + "\n";
      }
    }
    EXPECT_EQ(events_at(events, port), expected) << events;
  }
  EXPECT_EQ(text_of("counts.txt"),
            "2-1.1 plugged 2 replugged 2 taken-out 2\n2-1.2 plugged 2 replugged 2 taken-out 2\n");
  // sha256sum of the smallest boot image, of a5a5a5a5, and of each serial number.
  const std::string flashes =
      "identity HOLM\nfw-flash 28 751c8ff824d5e3e870f4a75cf00cb9fd2e5de99fe7633e94f126119875d99e27\n"
      "fpga-flash 4 e51245c8418dd3f3629da3001ddfed530dc7b5d85c74ecc4acf507e073938422\n";
  EXPECT_EQ(text_of("2-1.1-1.txt"),
            "port 2-1.1\nboard 1\n" + flashes +
                "eeprom 8 4adeb4453cb2e0d4f186667f3052bf6c34b102cf0fa25910f6964f4f8a55ab84\n"
                "eeprom-serial 0101000000000000\nflash-serial ffffffffffffffff\nboard-time 0.9 0.0 0.0 0.9 0.0\n");
  EXPECT_EQ(text_of("2-1.2-2.txt"),
            "port 2-1.2\nboard 2\n" + flashes +
                "eeprom 8 db4a817e8f7bbf5a862d1ed461fc3b5e006753237cfd268fed6a16764761c033\n"
                "eeprom-serial 0202000000000000\nflash-serial ffffffffffffffff\nboard-time 0.9 0.0 0.0 0.9 0.0\n");
}

// A board whose flash already holds a boot image comes as the camera; a step that fails
// leaves the board as it is, and the operator takes it out.
TEST_F(RunnerSmoke, TheOperatorTakesOutABoardThatNeedsNoPowerCycle) {
  ASSERT_TRUE(write_file(path("fw.bin"), smallest_boot_image()));
  RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--operator", "2-1.4", "--board", "GALEN", "--fw-flash-in",
                               path("fw.bin"), "--fault", "request=0xba,kind=stall", "--settle", "50", "--handling",
                               "10", "--operator-done-signal", "2", "--operator-dir", folder(), "--",
                               VIRTUAL_BOARD_PROBE, "station"},
                              20s);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "stopped by signal 2\n");
  EXPECT_EQ(run.err, "2-1.4 GALEN: LIBUSB_ERROR_PIPE\n");
  EXPECT_EQ(events_at(text_of("events.txt"), "2-1.4"), "2-1.4 1 plug-in GALEN\n2-1.4 1 take-out GALEN\n");
  EXPECT_EQ(text_of("counts.txt"), "2-1.4 plugged 1 replugged 0 taken-out 1\n");
}

struct RefusalCase {
  std::vector<std::string> options;
  const char* error;  // the runner's line
};

TEST(RunnerOperatorOptions, AreRefusedBeforeAnyBoard) {
  const RefusalCase cases[] = {
      {{"--operator", "2-1.1,2-1"}, "--port 2-1.1: 2-1 has a board, not a hub"},
      {{"--operator", "2-1.1,,2-1.2"}, "--operator 2-1.1,,2-1.2: expected port paths, comma-separated (e.g. 2-1.1,2-1.2)"},
      {{"--port", "2-1.1", "--operator", "2-1.1"}, "--port 2-1.1 twice: one board per port"},
      {{"--operator", "2-1.1", "--operator", "2-1.2"}, "--operator once: it takes a list of ports"},
      {{"--handling", "10"}, "--handling needs --operator before it"},
      {{"--operator", "2-1.1", "--port", "2-1.2", "--settle", "10"}, "--settle needs --operator before it"},
      {{"--operator", "2-1.1", "--board", "CYBOOT"}, "--operator: --board needs a camera (GALEN, HOLM or ORVANE)"},
      {{"--operator", "2-1.1", "--ram-image", "NOBOARD"}, "unknown --ram-image 'NOBOARD'"},
      {{"--operator", "2-1.1", "--transcript", "t.txt"}, "--transcript is not for the operator's boards"},
      {{"--operator", "2-1.1", "--handling", "-1"}, "--handling needs a count of 0 or more"},
      {{"--operator", "2-1.1", "--operator-done-signal", "65"}, "--operator-done-signal needs a signal number, or 0"},
  };
  for (const RefusalCase& c : cases) {
    std::vector<std::string> argv = {VIRTUAL_BOARD_RUNNER};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--", "true"});
    RunResult run = run_process(argv, 20s);
    EXPECT_EQ(run.exit_status, 125) << c.error;
    EXPECT_EQ(run.err, std::string("lumora-virtual-board: ") + c.error + "\nTry 'lumora-virtual-board --help'.\n");
  }
}

struct StatusCase {
  std::vector<std::string> arguments;  // runner options, then the command
  int exit_status;
};

// Whether process `pid` has ended (gone, or a zombie that nobody reaped yet).
bool ended(const std::string& pid) {
  const auto stat = read_file("/proc/" + pid + "/stat");
  if (!stat) return true;
  const std::string text(stat->begin(), stat->end());
  return text.substr(text.rfind(')') + 2, 1) == "Z";
}

// The runner's command goes with it when the runner crashes: an abort, as of its own code
// or of the preload library, here sent by the command, which would run on for 30 s.
TEST_F(RunnerSmoke, ACrashedRunnerTakesItsCommandWithIt) {
  RunResult run = run_process({VIRTUAL_BOARD_RUNNER, "--", "sh", "-c",
                               "echo $$ > " + path("command.pid") + "; kill -ABRT $PPID; exec sleep 30 >&- 2>&-"},
                              20s);
  EXPECT_EQ(run.exit_status, 128 + SIGABRT) << run.err;
  std::string pid = text_of("command.pid");
  pid.pop_back();
  for (int look = 0; look < 200 && !ended(pid); ++look) usleep(10000);
  EXPECT_TRUE(ended(pid)) << "the command, " << pid << ", runs on";
}

TEST(RunnerExitStatus, IsTheCommandsOrItsOwn) {
  const StatusCase cases[] = {
      {{"--", "sh", "-c", "exit 7"}, 7},
      {{"--", "sh", "-c", "kill -TERM $$"}, 128 + 15},
      {{"--", "/nonexistent/command"}, 127},
      {{"--board", "NOBOARD", "--", "true"}, 125},
      {{"--fault", "kind=melt", "--", "true"}, 125},
      {{"--fw-flash-in", "/nonexistent/fw.bin", "--", "true"}, 125},
      {{"--busy", "2"}, 125},
      {{"--flash-timing", "slow", "--", "true"}, 125},
      {{"--port", "1-1..2", "--", "true"}, 125},
      {{"--port", "1-1.2", "--port", "1-1.2", "--", "true"}, 125},
      {{"--port", "1-1.3", "--port", "1-1", "--", "true"}, 125},
      {{"--port", "1-1", "--board", "none", "--", "true"}, 125},
      {{"--node-user", "nobody", "--", "true"}, 125},
      {{"--plug-in-after", "100", "--", "true"}, 125},
      {{"--port", "1-1", "--plug-in-after", "-1", "--", "true"}, 125},
      {{"--port", "1-1", "--back-after", "100", "--", "true"}, 125},
      {{"--port", "1-1", "--port", "1-1", "--back-after", "100", "--", "true"}, 125},
      {{"--port", "1-1", "--leave-after-start", "--port", "1-1", "--back-after", "1", "--plug-in-after", "1", "--",
        "true"},
       125},
      {{"--port", "1-1", "--leave-after-start", "--port", "1-1", "--back-after", "100", "--", "true"}, 0},
      {{"--port", "1-1.2", "--plug-in-after", "100", "--", "sh", "-c", "exit 3"}, 3},
      {{"--help"}, 0},
  };
  for (const StatusCase& c : cases) {
    std::vector<std::string> argv = {VIRTUAL_BOARD_RUNNER};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    RunResult run = run_process(argv, 20s);
    EXPECT_EQ(run.exit_status, c.exit_status) << c.arguments.front() << " " << c.arguments.back() << "\n" << run.err;
  }
}

}  // namespace
}  // namespace virtual_board
