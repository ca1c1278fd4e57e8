#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/virtual_board/board_model.h"
#include "testing/virtual_board/board_operator.h"
#include "testing/virtual_board/fault.h"

namespace virtual_board {

// One device on the runner's bus and the files it is loaded from and saved to.
struct BoardSetup {
  BoardConfig board;
  std::string port;         // port path; empty: a bus of its own
  bool unopenable = false;  // listed, but cannot be opened
  std::optional<uid_t> node_user;  // the user its device node is given to
  std::optional<int> plug_in_after;  // ms after the command starts; none: there from the start
  std::optional<int> back_after;     // ms after the board before it at its port left after its start request
  std::vector<FaultRule> faults;
  std::optional<int> gone_after;
  std::string fw_flash_in, fw_flash_out;
  std::string fpga_flash_in, fpga_flash_out;
  std::string eeprom_in, eeprom_out;
  std::string ram_out;
  std::string transcript;
  std::string counts;
};

// The scripted operator (--operator) and the boards it plugs in, all alike: `boards.board`
// has the camera identity they boot from their flash, its files and faults are each board's
// at its start.
struct OperatorSetup {
  OperatorPlan plan;
  BoardSetup boards;
  std::string folder;     // where events.txt, counts.txt and a summary per board go; empty: none
  int done_signal = 15;   // sent to the command once every port's last board is out; 0: none
};

// Everything the runner was asked to do.
struct RunnerOptions {
  // Boards with a port first, in command-line order, then those on buses of their own.
  std::vector<BoardSetup> boards;
  std::optional<OperatorSetup> operator_setup;
  std::vector<std::string> command;
  bool help = false;
};

// Exit status of the runner itself when its own command line is wrong.
constexpr int kUsageError = 125;

// Parses the runner's command line as main gets it: options, then "--" and the command.
// On a mistake returns nothing and puts the message into `error`.
std::optional<RunnerOptions> parse_runner_options(int argc, const char* const* argv, std::string& error);

// The --help text.
std::string runner_help();

}  // namespace virtual_board
