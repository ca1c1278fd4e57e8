/*
 * Moves every port through its own stages each time step() is called. A board plugged in from
 * waiting is on_bus, where watch() follows its transfer count until the board leaves to restart or
 * goes quiet; a quiet board is settled, and act() then power-cycles it or takes it out. Ports
 * share the bus and the plan, and in rounds they also wait for each other. prepare_ports() and
 * start() come before the first step(), and all time comes in through `now`.
 */
#include "testing/virtual_board/board_operator.h"

#include <algorithm>

#include "testing/virtual_board/boot_image.h"

namespace virtual_board {

namespace {

std::chrono::milliseconds since(BoardOperator::Clock::time_point start, BoardOperator::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
}

}  // namespace

std::string format_operator_event(const OperatorEvent& event) {
  return std::to_string(event.at.count()) + " " + event.port + " " + std::to_string(event.board) + " " +
         event.action + " " + event.identity + "\n";
}

// Stops at the end of the shorter list, so a port without counts gets no line.
std::string format_port_counts(const std::vector<std::string>& ports, const std::vector<PortCounts>& counts) {
  std::string text;
  for (size_t i = 0; i < ports.size() && i < counts.size(); ++i) {
    text += ports[i] + " plugged " + std::to_string(counts[i].plugged) + " replugged " +
            std::to_string(counts[i].replugged) + " taken-out " + std::to_string(counts[i].taken_out) + "\n";
  }
  return text;
}

// counts_ takes its size from plan_, not from `plan`, which has been moved from by then; this
// needs plan_ declared before counts_.
BoardOperator::BoardOperator(VirtualBus& bus, OperatorPlan plan, BoardConfig board, Prepare prepare, Report report)
    : bus_(bus), plan_(std::move(plan)), board_(std::move(board)), prepare_(std::move(prepare)),
      report_(std::move(report)), counts_(plan_.ports.size()) {
  for (const std::string& path : plan_.ports) ports_.push_back(Port{.path = path});
}

void BoardOperator::prepare_ports() {
  for (const Port& port : ports_) bus_.prepare_port(port.path, board_.speed);
}

void BoardOperator::start(Clock::time_point now) {
  started_ = now;
  for (size_t i = 0; i < ports_.size(); ++i) {
    // With a stagger of 100 ms, port 0 is due at the start, port 1 at 100 ms and port 2 at 200 ms.
    ports_[i].due = now + plan_.stagger * static_cast<int>(i);
    if (plan_.boards_per_port < 1) ports_[i].stage = Stage::finished;
  }
}

bool BoardOperator::finished() const {
  return std::all_of(ports_.begin(), ports_.end(), [](const Port& port) { return port.stage == Stage::finished; });
}

void BoardOperator::step(Clock::time_point now) {
  // Taken before any port acts: acting moves a port on from settled.
  const bool round_due = plan_.rounds && round_is_due(now);
  for (size_t i = 0; i < ports_.size(); ++i) step_port(i, now, round_due);
}

// Each port keeps its own due time, so the latest one decides: with ports due at 3810 and 4310 ms,
// the round comes at 4310. Finished ports hold nobody up, and with all of them finished there is
// no round.
bool BoardOperator::round_is_due(Clock::time_point now) const {
  bool any = false;
  for (const Port& port : ports_) {
    if (port.stage == Stage::finished) continue;
    if (port.stage != Stage::settled || now < port.due) return false;
    any = true;
  }
  return any;
}

void BoardOperator::step_port(size_t index, Clock::time_point now, bool round_due) {
  Port& port = ports_[index];
  switch (port.stage) {
    case Stage::waiting:
      if (now < port.due) return;
      ++port.number;
      ++counts_[index].plugged;
      // The order in the callback matters: prepare_ may load the flash, and power_on() then picks
      // the identity from what the flash holds.
      port.board = &bus_.plug_in(board_, port.path, [this, &port](BoardModel& board) {
        // prepare_ stands left of the && so that it still runs for later boards once one has
        // failed.
        prepared_all_ = prepare_(board) && prepared_all_;
        board.power_on();
        came_up(port, board);
      });
      came_up_at(port, now);
      report(port, "plug-in", now);
      return;
    case Stage::on_bus:
      return watch(port, now);
    case Stage::restarting:
      if (now < port.due) return;
      return plug_in_again(port, &BoardModel::run_ram_image, "back", now);
    case Stage::settled:
      if (plan_.rounds ? round_due : now >= port.due) act(index, now);
      return;
    case Stage::finished:
      return;
  }
}

void BoardOperator::plug_in_again(Port& port, void (BoardModel::*start)(), const char* event, Clock::time_point now) {
  bus_.plug_in_again(*port.board, port.path, [&port, start](BoardModel& board) {
    (board.*start)();
    came_up(port, board);
  });
  came_up_at(port, now);
  report(port, event, now);
}

// Counted before the board has its node: a program may talk to it as soon as it has.
void BoardOperator::came_up(Port& port, const BoardModel& board) {
  // The board's count goes on over a power cycle, so the current total is the baseline; otherwise
  // old transfers would pass for new ones and settle the board.
  port.transfers = board.transfers();
  port.touched = false;
}

void BoardOperator::came_up_at(Port& port, Clock::time_point now) {
  port.stage = Stage::on_bus;
  port.last_transfer = now;
}

// A board that is done with its step needs a power cycle when the image that programs its
// flash left a boot image there; else it is done, or failed.
void BoardOperator::watch(Port& port, Clock::time_point now) {
  BoardModel& board = *port.board;
  // Asked before the transfer count, because the start request is a transfer too and would
  // otherwise delay this by a step.
  if (board.left_after_start()) {
    bus_.unplug(board);
    report(port, "left", now);
    port.stage = Stage::restarting;
    port.due = now + plan_.restart;
    return;
  }
  if (const uint64_t transfers = board.transfers(); transfers != port.transfers) {
    port.transfers = transfers;
    port.touched = true;
    // Quiet time runs from the step that saw the transfer: one sent after the step at 700 ms is
    // seen at 710 and settles at 1010 with a settle time of 300.
    port.last_transfer = now;
    return;
  }
  if (!port.touched || now - port.last_transfer < plan_.settle) return;
  const auto held = bus_.hold(board);
  // The name check keeps a camera that already booted from its image from being power-cycled again
  // and again.
  const bool programmed = board.config().name == board.config().ram_image_identity &&
                          holds_boot_image(board.flash(FlashId::firmware));
  port.action = programmed ? Action::replug : Action::take_out;
  port.stage = Stage::settled;
  port.due = now + plan_.handling;
}

void BoardOperator::act(size_t index, Clock::time_point now) {
  Port& port = ports_[index];
  BoardModel& board = *port.board;
  if (port.action == Action::replug) {
    bus_.unplug(board);
    ++counts_[index].replugged;
    return plug_in_again(port, &BoardModel::power_on, "replug", now);
  }
  bus_.unplug(board);
  {
    // Out of its socket: whoever still has it open hears that it is gone.
    const auto held = bus_.hold(board);
    board.leave_bus();
  }
  ++counts_[index].taken_out;
  report(port, "take-out", now);
  // Cleared only after report(), which still reads the board.
  port.board = nullptr;
  // With two boards per port, board 1 leaves the port waiting and board 2 finishes it.
  port.stage = port.number < plan_.boards_per_port ? Stage::waiting : Stage::finished;
  port.due = now + plan_.handling;
}

void BoardOperator::report(const Port& port, const char* action, Clock::time_point now) {
  if (!report_) return;
  // Held until report_ returns, so no transfer changes the board while the callback reads it.
  const auto held = bus_.hold(*port.board);
  const OperatorEvent event{since(started_, now), port.path, port.number, action, port.board->identity().name};
  report_(event, *port.board);
}

}  // namespace virtual_board
