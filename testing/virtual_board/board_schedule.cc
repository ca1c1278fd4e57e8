#include "testing/virtual_board/board_schedule.h"

namespace virtual_board {

namespace {

// Fine enough beside the updater's own pace (it looks at the device list every 100 ms).
constexpr std::chrono::milliseconds kTick(5);

}  // namespace

BoardSchedule::BoardSchedule(VirtualBus& bus, Prepare prepare) : bus_(bus), prepare_(std::move(prepare)) {}

BoardSchedule::~BoardSchedule() { stop(); }

void BoardSchedule::plug_in_later(const BoardSetup& setup) {
  bus_.prepare_port(setup.port, setup.board.speed);
  arrivals_.push_back({&setup, std::chrono::milliseconds(*setup.plug_in_after), nullptr, std::nullopt});
}

void BoardSchedule::watch(const BoardModel& board, const BoardSetup& setup) { departures_.push_back({&board, &setup}); }

void BoardSchedule::come_back(const BoardSetup& setup, const BoardSetup& leaving) {
  arrivals_.push_back({&setup, std::chrono::milliseconds(*setup.back_after), &leaving, std::nullopt});
}

void BoardSchedule::add_operator(BoardOperator& board_operator, std::function<void()> done) {
  board_operator.prepare_ports();
  operator_ = &board_operator;
  operator_done_ = std::move(done);
}

void BoardSchedule::start() {
  const Clock::time_point now = Clock::now();
  for (Arrival& arrival : arrivals_) {
    if (!arrival.after_leaving) arrival.due = now + arrival.after;
  }
  if (operator_) operator_->start(now);
  if (!arrivals_.empty() || !departures_.empty() || operator_) thread_ = std::thread([this] { run(); });
}

void BoardSchedule::stop() {
  stopping_ = true;
  // Not joinable when nothing was scheduled or stop() already ran, so the destructor may call it
  // again.
  if (thread_.joinable()) thread_.join();
}

void BoardSchedule::run() {
  while (!stopping_) {
    step(Clock::now());
    std::this_thread::sleep_for(kTick);
  }
}

void BoardSchedule::step(Clock::time_point now) {
  for (Departure& departure : departures_) {
    if (departure.gone || !departure.board->left_after_start()) continue;
    departure.gone = true;
    bus_.unplug(*departure.board);
    for (Arrival& arrival : arrivals_) {
      if (arrival.after_leaving == departure.setup) arrival.due = now + arrival.after;
    }
  }
  for (Arrival& arrival : arrivals_) {
    if (!arrival.due || now < *arrival.due) continue;
    arrival.due.reset();
    arrival.after_leaving = nullptr;
    bring(*arrival.setup);
  }
  if (!operator_ || operator_finished_) return;
  operator_->step(now);
  operator_finished_ = operator_->finished();
  if (operator_finished_ && operator_done_) operator_done_();
}

void BoardSchedule::bring(const BoardSetup& setup) {
  if (setup.unopenable) {
    bus_.plug_in_unopenable(setup.board.name, setup.board.speed, setup.port);
    return;
  }
  BoardModel& board = bus_.plug_in(setup.board, setup.port, [&](BoardModel& model) {
    // prepare_ stands first so that an earlier failure does not skip it for this board.
    prepared_all_ = prepare_(model, setup) && prepared_all_;
  });
  plugged_in_.emplace_back(&board, &setup);
  // A board brought in may leave after its own start request too.
  if (setup.board.leave_after_start) departures_.push_back({&board, &setup});
}

}  // namespace virtual_board
