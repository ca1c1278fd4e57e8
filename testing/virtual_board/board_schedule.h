#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "testing/virtual_board/board_operator.h"
#include "testing/virtual_board/runner_options.h"
#include "testing/virtual_board/virtual_bus.h"

namespace virtual_board {

// The runner's boards that come and go while its command runs, as on a real bench: one
// plugged in some time after the command started, one that leaves the bus after the boot
// loader's start request (taken off it at once), and the board that comes back at its port
// some time after it left, as the image it started enumerates (and may leave in its turn,
// for the next one to come back). A board that cannot be opened comes as one. The bus
// changes on the schedule's own thread, from start() to stop().
class BoardSchedule {
 public:
  using Prepare = std::function<bool(BoardModel&, const BoardSetup&)>;

  // `prepare` loads each board's files and faults before any program can see it.
  BoardSchedule(VirtualBus& bus, Prepare prepare);
  ~BoardSchedule();
  BoardSchedule(const BoardSchedule&) = delete;
  BoardSchedule& operator=(const BoardSchedule&) = delete;

  // Before start(): `setup` is plugged in setup.plug_in_after milliseconds after start().
  void plug_in_later(const BoardSetup& setup);
  // Before start(): `board`, on the bus from the start as `setup` says, is unplugged once it
  // left after its start request.
  void watch(const BoardModel& board, const BoardSetup& setup);
  // Before start(): `setup` is plugged in at its port setup.back_after ms after the board
  // of `leaving` left it.
  void come_back(const BoardSetup& setup, const BoardSetup& leaving);

  // Before start(): the operator's steps run on the schedule's thread too, and `done` there
  // once it is finished.
  void add_operator(BoardOperator& board_operator, std::function<void()> done);

  void start();
  void stop();

  // After stop(): the boards it plugged in, each beside its setup; false when one of them
  // could not be prepared.
  const std::vector<std::pair<BoardModel*, const BoardSetup*>>& plugged_in() const { return plugged_in_; }
  bool prepared_all() const { return prepared_all_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Arrival {
    const BoardSetup* setup;
    std::chrono::milliseconds after;  // from start(), or from when the board of `after_leaving` left
    const BoardSetup* after_leaving;
    std::optional<Clock::time_point> due;
  };
  struct Departure {
    const BoardModel* board;
    const BoardSetup* setup;
    bool gone = false;
  };

  void run();
  void step(Clock::time_point now);
  void bring(const BoardSetup& setup);

  VirtualBus& bus_;
  Prepare prepare_;
  std::vector<Arrival> arrivals_;
  std::vector<Departure> departures_;
  BoardOperator* operator_ = nullptr;
  std::function<void()> operator_done_;
  bool operator_finished_ = false;
  std::vector<std::pair<BoardModel*, const BoardSetup*>> plugged_in_;
  bool prepared_all_ = true;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace virtual_board
