// lumora-virtual-board: runs a command against emulated boards (see --help).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/board_operator.h"
#include "testing/virtual_board/board_schedule.h"
#include "testing/virtual_board/board_summary.h"
#include "testing/virtual_board/command_descriptors.h"
#include "testing/virtual_board/command_signals.h"
#include "testing/virtual_board/command_terminal.h"
#include "testing/virtual_board/flash_timing.h"
#include "testing/virtual_board/runner_options.h"
#include "testing/virtual_board/sysfs_device.h"
#include "testing/virtual_board/virtual_bus.h"

namespace virtual_board {
namespace {

constexpr int kCannotStart = 127;
// Set by the main thread around the command's run; read by the signal handlers, on whatever
// thread a signal lands, and by the bus's threads for a board's signal fault.
std::atomic<pid_t> child_pid = 0;
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in signal handlers");
// A signal that came while there was no command yet: the command may run, and be signalled
// through the runner, before fork() has returned in the runner. Passed on once it is known.
std::atomic<int> signal_for_command = 0;
static_assert(std::atomic<int>::is_always_lock_free, "written in signal handlers");

void forward_signal(int signal_number) {
  if (const pid_t pid = child_pid.load(); pid > 0) {
    kill(pid, signal_number);
    return;
  }
  signal_for_command.store(signal_number);
  // The command may have become known meanwhile: then one of us two takes the signal.
  if (const pid_t pid = child_pid.load(); pid > 0) {
    if (const int pending = signal_for_command.exchange(0)) kill(pid, pending);
  }
}

// The runner's fatal signals (an abort of its own, or of the preload library it runs
// under, a fault) and what they did before. The boards go with the runner, and a command
// left running would wait for them with nobody to end it: it goes first, with its whole
// process group when it has one of its own (in a terminal's foreground). The runner then
// ends as the signal ends it.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction before_fatal[NSIG];

void end_command_and_die(int signal_number) {
  if (const pid_t pid = child_pid.load(); pid > 0 && kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  sigaction(signal_number, &before_fatal[signal_number], nullptr);
  raise(signal_number);  // taken, as before, once this handler returns
}

void end_command_with_runner() {
  struct sigaction action {};
  action.sa_handler = end_command_and_die;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kFatalSignals) sigaction(signal_number, &action, &before_fatal[signal_number]);
}

void command_started(pid_t pid) {
  child_pid.store(pid);
  if (const int pending = signal_for_command.exchange(0)) kill(pid, pending);
}

bool complain(const std::string& message) {
  std::fprintf(stderr, "lumora-virtual-board: %s\n", message.c_str());
  return false;
}

// Loads the file at `path` (if any) from offset 0 of a memory of `capacity` bytes,
// `store(offset, piece)` piece by piece.
bool load_into(const std::string& path, const char* what, size_t capacity, auto&& store) {
  if (path.empty()) return true;
  size_t loaded = 0;
  const bool read = read_file_in_pieces(path, [&](std::span<const uint8_t> piece) {
    if (loaded + piece.size() <= capacity) store(static_cast<uint32_t>(loaded), piece);
    loaded += piece.size();
  });
  // Appended, not added up with +: g++ 12 warns of a false out-of-bounds copy in that chain.
  if (!read) return complain(std::string("cannot read ").append(what).append(" file ").append(path));
  if (loaded > capacity) return complain(path + " is larger than the " + what);
  return true;
}

bool prepare_board(BoardModel& board, const BoardSetup& options) {
  for (const FaultRule& fault : options.faults) board.add_fault(fault);
  board.set_signal_sender(forward_signal);
  if (options.gone_after) board.set_gone_after(*options.gone_after);
  SpiFlash& firmware = board.flash(FlashId::firmware);
  SpiFlash& fpga = board.flash(FlashId::fpga);
  return load_into(options.fw_flash_in, "firmware flash", SpiFlash::size,
                   [&](uint32_t at, auto piece) { firmware.load(at, piece); }) &&
         load_into(options.fpga_flash_in, "FPGA flash", SpiFlash::size,
                   [&](uint32_t at, auto piece) { fpga.load(at, piece); }) &&
         load_into(options.eeprom_in, "EEPROM", EepromMemory::size,
                   [&](uint32_t at, auto piece) { board.eeprom().load(at, piece); });
}

bool save(const std::string& path, const auto& contents) {
  if (path.empty() || write_file(path, contents)) return true;
  return complain("cannot write " + path);
}

bool save_results(const BoardModel& board, const BoardSetup& options) {
  const EepromMemory::Contents& eeprom = board.eeprom().contents();
  bool saved = save(options.fw_flash_out, board.flash(FlashId::firmware).erase_sectors());
  saved = save(options.fpga_flash_out, board.flash(FlashId::fpga).erase_sectors()) && saved;
  saved = save(options.eeprom_out, std::span<const uint8_t>(eeprom)) && saved;
  saved = save(options.ram_out, format_ram(board)) && saved;
  saved = save(options.counts, format_transfer_counts(board.transcript()) + format_board_time(board.board_time())) && saved;
  return save(options.transcript, format_transcript(board.transcript())) && saved;
}

constexpr const char* kPreload = "libumockdev-preload.so.0";

constexpr const char* kOwnPreload = "liblumora-preload.so";

// Whether this process runs under the preload libraries that its command gets.
bool preloaded() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::string(preload).find(kOwnPreload) != std::string::npos &&
         std::string(preload).find("libumockdev-preload") != std::string::npos;
}

// The runner's own library, preloaded into its command ahead of libumockdev-preload
// (preload_pause.cc, preload_uevent_socket.cc): beside the runner in the build, at
// LUMORA_RUNNER_PRELOAD from the runner's folder once installed. Without it, processes of the
// command that watch for devices at the same time could take each other's uevent socket.
std::string runner_preload() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  if (error) return {};
  for (const std::filesystem::path& library :
       {folder / kOwnPreload, (folder / LUMORA_RUNNER_PRELOAD).lexically_normal()}) {
    if (access(library.c_str(), R_OK) == 0) return library.string();
  }
  return {};
}

// The command's environment: this process's (already pointing UMOCKDEV_DIR at the bus)
// with the runner's library and the umockdev preload library in front of LD_PRELOAD. Set
// before the command is forked: the bus's server threads run by then, and a forked child
// of a threaded process should do no more than exec.
bool set_child_preload() {
  if (preloaded()) return true;
  const std::string own = runner_preload();
  if (own.empty()) return complain(std::string("cannot find its library ") + kOwnPreload);
  std::string value = own + ":" + kPreload;
  if (const char* preload = std::getenv("LD_PRELOAD"); preload && *preload) value += std::string(":") + preload;
  setenv("LD_PRELOAD", value.c_str(), 1);
  return true;
}

int run_command(const std::vector<std::string>& command, const std::vector<int>& given) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  if (!set_child_preload()) return kCannotStart;
  close_others_on_exec(given);
  const int terminal = foreground_terminal();
  const pid_t pid = fork();
  if (pid < 0) return complain("cannot fork"), kCannotStart;
  if (pid == 0) {
    hand_terminal_to(terminal, getpid());
    reset_signals_for_command();
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "lumora-virtual-board: cannot run %s\n", argv[0]);
    _exit(kCannotStart);
  }
  hand_terminal_to(terminal, pid);
  command_started(pid);
  const int status = await_command(terminal, pid);
  child_pid = 0;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The operator's account, in its folder: the events as they happen, each board's summary
// when it is taken out, the counts at the end.
class OperatorFiles {
 public:
  explicit OperatorFiles(std::string folder) : folder_(std::move(folder)) {
    if (!folder_.empty()) events_ = std::fopen((folder_ + "/events.txt").c_str(), "we");
    if (!folder_.empty() && !events_) ok_ = complain("cannot write " + folder_ + "/events.txt");
  }
  ~OperatorFiles() {
    if (events_) std::fclose(events_);
  }
  OperatorFiles(const OperatorFiles&) = delete;
  OperatorFiles& operator=(const OperatorFiles&) = delete;

  void record(const OperatorEvent& event, const BoardModel& board) {
    if (!events_) return;
    std::fputs(format_operator_event(event).c_str(), events_);
    std::fflush(events_);
    if (event.action != "take-out") return;
    ok_ = save(summary_path(event), format_board_summary(board, event.port, event.board)) && ok_;
  }

  bool finish(const BoardOperator& board_operator) {
    if (folder_.empty()) return ok_;
    return save(folder_ + "/counts.txt", format_port_counts(board_operator.plan().ports, board_operator.counts())) && ok_;
  }

 private:
  std::string summary_path(const OperatorEvent& event) const {
    return folder_ + "/" + event.port + "-" + std::to_string(event.board) + ".txt";
  }

  std::string folder_;
  std::FILE* events_ = nullptr;
  bool ok_ = true;
};

// The board that is at the port of `setup` before it, the one it comes back after (the
// options make sure there is one).
const BoardSetup& board_before(const std::vector<BoardSetup>& boards, const BoardSetup& setup) {
  const auto at = std::find_if(boards.begin(), boards.end(), [&](const BoardSetup& board) { return &board == &setup; });
  return *std::find_if(std::make_reverse_iterator(at), boards.rend(),
                       [&](const BoardSetup& board) { return same_physical_port(board.port, setup.port); });
}

// umockdev sends a uevent with what the sending process reads of the device in sysfs,
// which only a process under the preload library finds in the bus's testbed.
bool boards_come_and_go(const RunnerOptions& options) {
  return options.operator_setup || std::any_of(options.boards.begin(), options.boards.end(), [](const BoardSetup& setup) {
    return setup.plug_in_after || setup.back_after || setup.board.leave_after_start;
  });
}

// Starts the runner again under the preload library; returns only when it cannot.
void run_under_preload(char** argv) {
  if (!set_child_preload()) return;
  execv("/proc/self/exe", argv);
  complain("cannot start again under the preload library");
}

int run(const RunnerOptions& options, const std::vector<int>& given) {
  // A runner started from an emulated test must not see that test's bus.
  unsetenv("UMOCKDEV_DIR");
  VirtualBus bus;
  BoardSchedule schedule(bus, prepare_board);
  // The boards that can be opened, each beside its setup.
  std::vector<std::pair<BoardModel*, const BoardSetup*>> boards;
  std::vector<const BoardSetup*> coming_back;
  for (const BoardSetup& setup : options.boards) {
    if (setup.plug_in_after) {
      schedule.plug_in_later(setup);
      continue;
    }
    if (setup.back_after) {
      coming_back.push_back(&setup);
      continue;
    }
    if (setup.unopenable) {
      bus.add_unopenable(setup.board.name, setup.board.speed, setup.port);
      continue;
    }
    BoardModel& board = bus.add_board(setup.board, setup.port);
    if (setup.node_user && !bus.give_node_to(board, *setup.node_user)) {
      return complain("cannot give the device node to user " + std::to_string(*setup.node_user) + " (needs root)"),
             kUsageError;
    }
    const auto held = bus.hold(board);
    if (!prepare_board(board, setup)) return kUsageError;
    boards.emplace_back(&board, &setup);
  }
  for (const auto& [board, setup] : boards) {
    if (setup->board.leave_after_start) schedule.watch(*board, *setup);
  }
  // A board that cannot be opened never takes a start request, so never leaves: the
  // board after it never comes.
  for (const BoardSetup* setup : coming_back) schedule.come_back(*setup, board_before(options.boards, *setup));

  std::optional<BoardOperator> board_operator;
  std::optional<OperatorFiles> operator_files;
  if (const auto& serving = options.operator_setup) {
    operator_files.emplace(serving->folder);
    board_operator.emplace(
        bus, serving->plan, serving->boards.board, [&](BoardModel& board) { return prepare_board(board, serving->boards); },
        [&](const OperatorEvent& event, const BoardModel& board) { operator_files->record(event, board); });
    schedule.add_operator(*board_operator, [signal_number = serving->done_signal] {
      if (signal_number) forward_signal(signal_number);
    });
  }

  // A machine always has its root hubs, also with nothing plugged in.
  if (options.boards.empty()) bus.add_bus(1);

  signal(SIGINT, forward_signal);
  signal(SIGTERM, forward_signal);
  signal(SIGHUP, forward_signal);
  end_command_with_runner();
  schedule.start();
  const int status = run_command(options.command, given);
  schedule.stop();
  bool saved = schedule.prepared_all();
  if (board_operator) saved = operator_files->finish(*board_operator) && board_operator->prepared_all() && saved;
  boards.insert(boards.end(), schedule.plugged_in().begin(), schedule.plugged_in().end());
  // Programs that the command left running may still use the boards.
  for (const auto& [board, setup] : boards) {
    const auto held = bus.hold(*board);
    saved = save_results(*board, *setup) && saved;
  }
  return saved ? status : kUsageError;
}

}  // namespace
}  // namespace virtual_board

int main(int argc, char** argv) {
  using namespace virtual_board;
  const std::vector<int> given = given_descriptors();
  std::string error;
  auto options = parse_runner_options(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "lumora-virtual-board: %s\nTry 'lumora-virtual-board --help'.\n", error.c_str());
    return kUsageError;
  }
  if (options->help) {
    std::fputs(runner_help().c_str(), stdout);
    return 0;
  }
  if (boards_come_and_go(*options) && !preloaded()) {
    pass_on_descriptors(given);
    run_under_preload(argv);
    return kCannotStart;
  }
  return run(*options, given);
}
