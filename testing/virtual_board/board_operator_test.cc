// The scripted operator, stepped with times of the test's own: what it does at each port,
// and when, while the test plays the station on the boards' models.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/virtual_board/board_operator.h"
#include "testing/virtual_board/boot_image.h"
#include "testing/virtual_board/virtual_board_test.h"

namespace virtual_board::operator_test {
namespace {

using namespace std::chrono_literals;
using Clock = BoardOperator::Clock;

class OperatorTest : public VirtualBusTest {
 protected:
  explicit OperatorTest(bool rounds = false)
      : operator_(bus(), {.ports = {"2-1.1", "2-1.2"}, .boards_per_port = 2, .handling = 1000ms, .settle = 300ms,
                          .restart = 500ms, .stagger = 100ms, .rounds = rounds},
                  {.flash_identity = "HOLM"}, [](BoardModel&) { return true; },
                  [this](const OperatorEvent& event, const BoardModel& board) {
                    events_ += format_operator_event(event);
                    at_[event.port] = const_cast<BoardModel*>(&board);
                  }) {
    operator_.prepare_ports();
    operator_.start(start_);
  }

  // Steps the operator at every 10 ms up to `ms` after the start.
  void run_until(int ms) {
    for (; now_ <= ms; now_ += 10) operator_.step(start_ + std::chrono::milliseconds(now_));
  }

  // One transfer to the board at `port`, as a station sends it.
  int send(const std::string& port, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data) {
    BoardModel& board = *at_.at(port);
    const auto held = bus().hold(board);
    return board.control_transfer({0x40, request, value, index, static_cast<uint16_t>(data.size())}, data).result;
  }

  BoardOperator operator_;
  std::string events_;
  std::map<std::string, BoardModel*> at_;

 private:
  Clock::time_point start_ = Clock::now();
  int now_ = 0;
};

TEST_F(OperatorTest, PowerCyclesAFlashedBoardTakesOutTheOthersAndPlugsInTheNext) {
  run_until(100);
  EXPECT_EQ(events_, "0 2-1.1 1 plug-in CYBOOT\n100 2-1.2 1 plug-in CYBOOT\n");
  EXPECT_EQ(send("2-1.1", 0xA0, 0x0000, 0x4000, {1, 2, 3, 4}), 4);
  EXPECT_EQ(send("2-1.1", 0xA0, 0x0000, 0x4000, {}), 0);
  EXPECT_EQ(send("2-1.2", 0xA0, 0x0000, 0x4000, {1, 2, 3, 4}), 4) << "a RAM load that never starts";
  run_until(700);
  EXPECT_EQ(send("2-1.1", 0xC2, 0, 0, smallest_boot_image()), 28);
  run_until(3000);
  EXPECT_EQ(send("2-1.1", 0xBA, 0x5E, 0, {0x01}), 1);
  run_until(6000);
  EXPECT_EQ(events_,
            "0 2-1.1 1 plug-in CYBOOT\n"
            "100 2-1.2 1 plug-in CYBOOT\n"
            "110 2-1.1 1 left CYBOOT\n"       // its start request
            "610 2-1.1 1 back CYFLASH\n"      // 500 ms to restart
            "1410 2-1.2 1 take-out CYBOOT\n"  // its RAM write seen at 110, settled at 410, +1000
            "2010 2-1.1 1 replug HOLM\n"      // the image written after 700, seen at 710, settled at 1010
            "2410 2-1.2 2 plug-in CYBOOT\n"   // 1000 ms after the last one went
            "4310 2-1.1 1 take-out HOLM\n"    // the serial seen at 3010, settled at 3310
            "5310 2-1.1 2 plug-in CYBOOT\n")
      << "a board nothing talks to stays in";

  EXPECT_EQ(send("2-1.1", 0xA0, 0x0000, 0x4000, {}), 0);
  run_until(6600);
  std::vector<uint8_t> broken = smallest_boot_image();
  ++broken.back();  // its checksum
  EXPECT_EQ(send("2-1.1", 0xC2, 0, 0, broken), 28);
  run_until(8000);
  EXPECT_EQ(events_.substr(events_.find("5310")),
            "5310 2-1.1 2 plug-in CYBOOT\n"
            "6010 2-1.1 2 left CYBOOT\n"
            "6510 2-1.1 2 back CYFLASH\n"
            "7910 2-1.1 2 take-out CYFLASH\n")  // the broken image seen at 6610
      << "a flash programmer that left no image behind has failed";
  EXPECT_FALSE(operator_.finished());
  EXPECT_EQ(format_port_counts(operator_.plan().ports, operator_.counts()),
            "2-1.1 plugged 2 replugged 1 taken-out 2\n2-1.2 plugged 2 replugged 0 taken-out 1\n");
}

TEST_F(OperatorTest, IsFinishedOnceEveryPortsLastBoardIsOut) {
  for (int round = 0; round < 2; ++round) {
    run_until(round == 0 ? 150 : 2500);
    for (const char* port : {"2-1.1", "2-1.2"}) EXPECT_EQ(send(port, 0xA0, 0x0000, 0x4000, {1}), 1);
    EXPECT_FALSE(operator_.finished());
  }
  run_until(5000);
  EXPECT_TRUE(operator_.finished()) << events_;
  EXPECT_EQ(format_port_counts(operator_.plan().ports, operator_.counts()),
            "2-1.1 plugged 2 replugged 0 taken-out 2\n2-1.2 plugged 2 replugged 0 taken-out 2\n");
}

class OperatorRoundsTest : public OperatorTest {
 protected:
  OperatorRoundsTest() : OperatorTest(true) {}
};

TEST_F(OperatorRoundsTest, ActsOnEveryPortTogetherAHandlingTimeAfterTheSlowest) {
  run_until(150);
  for (const char* port : {"2-1.1", "2-1.2"}) EXPECT_EQ(send(port, 0xA0, 0x0000, 0x4000, {1}), 1);
  run_until(2500);
  EXPECT_EQ(send("2-1.1", 0xA0, 0x0000, 0x4000, {1}), 1);
  run_until(3000);
  EXPECT_EQ(send("2-1.2", 0xA0, 0x0000, 0x4000, {1}), 1);
  run_until(5000);
  EXPECT_EQ(events_,
            "0 2-1.1 1 plug-in CYBOOT\n"
            "100 2-1.2 1 plug-in CYBOOT\n"
            "1460 2-1.1 1 take-out CYBOOT\n"  // both seen at 160, settled at 460
            "1460 2-1.2 1 take-out CYBOOT\n"
            "2460 2-1.1 2 plug-in CYBOOT\n"
            "2460 2-1.2 2 plug-in CYBOOT\n"
            "4310 2-1.1 2 take-out CYBOOT\n"  // settled at 2810, waits for 2-1.2, settled at 3310
            "4310 2-1.2 2 take-out CYBOOT\n");
  EXPECT_TRUE(operator_.finished());
}

}  // namespace
}  // namespace virtual_board::operator_test
