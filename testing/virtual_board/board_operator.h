#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/virtual_board/virtual_bus.h"

namespace virtual_board {

// What the operator does and how fast.
struct OperatorPlan {
  std::vector<std::string> ports;  // port paths, each served on its own
  int boards_per_port = 1;
  // Each action (taking a board out, plugging one in again, plugging the next in) comes this
  // long after what calls for it.
  std::chrono::milliseconds handling{1000};
  // A board that has had a transfer since it came up, and none for this long, is done with
  // its step: the operator's stand-in for reading the station's row.
  std::chrono::milliseconds settle{300};
  // From the boot loader's start request to the started image on the bus.
  std::chrono::milliseconds restart{500};
  // The first board at the nth port (from 0) comes n times this long after start.
  std::chrono::milliseconds stagger{0};
  // In rounds, as a line that runs one program on every board at once: the operator acts
  // on every port's board together, a handling time after the slowest is done with its
  // step, and so plugs the next boards in together.
  bool rounds = false;
};

// One thing that happened at a port: what the board runs after it (before it, for take-out
// and left).
struct OperatorEvent {
  std::chrono::milliseconds at;  // since start
  std::string port;
  int board = 0;       // its number at the port, from 1
  std::string action;  // plug-in, left, back, replug, take-out
  std::string identity;
};

// "MS PORT BOARD ACTION IDENTITY" and a newline.
std::string format_operator_event(const OperatorEvent& event);

struct PortCounts {
  int plugged = 0;     // new boards plugged in
  int replugged = 0;   // power cycles
  int taken_out = 0;
};

// "PORT plugged N replugged N taken-out N" and a newline for each port, in the plan's order.
std::string format_port_counts(const std::vector<std::string>& ports, const std::vector<PortCounts>& counts);

// A scripted operator at a hub, as on a factory line: at each port of the plan it plugs in
// new boards that boot from their flash (BoardConfig::flash_identity), one after the other,
// and when the port's board is done with its step (see OperatorPlan::settle) does what it
// needs after the handling time: plugs it in again (a power cycle) when it runs the image
// the boot loader started (ram_image_identity) and its controller flash now holds a boot
// image; takes it out otherwise (done, or failed), then plugs in the next. A board that
// left the bus after the boot loader's start request comes back as that image after the
// restart time, with no operator. Plain steps: step(now) does what is due at `now`, so that
// a test drives it with times of its own and the runner from a thread.
class BoardOperator {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs before each new board has a node: loads its files, its faults. False: it could not.
  using Prepare = std::function<bool(BoardModel&)>;
  // Each event as it happens, with the board, held (see VirtualBus::hold).
  using Report = std::function<void(const OperatorEvent&, const BoardModel& board)>;

  BoardOperator(VirtualBus& bus, OperatorPlan plan, BoardConfig board, Prepare prepare, Report report);

  // Before start(): the buses and hubs on the way to each port, as a machine has them.
  void prepare_ports();
  void start(Clock::time_point now);
  void step(Clock::time_point now);

  // Every port's last board taken out.
  bool finished() const;
  const std::vector<PortCounts>& counts() const { return counts_; }
  const OperatorPlan& plan() const { return plan_; }
  bool prepared_all() const { return prepared_all_; }

 private:
  enum class Stage { waiting, on_bus, restarting, settled, finished };
  enum class Action { replug, take_out };
  struct Port {
    std::string path;
    Stage stage = Stage::waiting;
    Clock::time_point due{};  // waiting: the next board; restarting: back; settled: the action
    BoardModel* board = nullptr;
    int number = 0;
    uint64_t transfers = 0;  // seen so far
    bool touched = false;    // a transfer since it came up
    Clock::time_point last_transfer{};
    Action action = Action::take_out;
  };

  // In rounds: every port's board is done with its step and its handling time is over.
  bool round_is_due(Clock::time_point now) const;
  void step_port(size_t index, Clock::time_point now, bool round_due);
  void watch(Port& port, Clock::time_point now);
  void act(size_t index, Clock::time_point now);
  // The port's board back on the bus after `start` (power_on or run_ram_image).
  void plug_in_again(Port& port, void (BoardModel::*start)(), const char* event, Clock::time_point now);
  static void came_up(Port& port, const BoardModel& board);
  static void came_up_at(Port& port, Clock::time_point now);
  void report(const Port& port, const char* action, Clock::time_point now);

  VirtualBus& bus_;
  OperatorPlan plan_;
  BoardConfig board_;
  Prepare prepare_;
  Report report_;
  std::vector<Port> ports_;
  std::vector<PortCounts> counts_;
  Clock::time_point started_{};
  bool prepared_all_ = true;
};

}  // namespace virtual_board
