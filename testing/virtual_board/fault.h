#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virtual_board {

enum class FaultKind {
  stall,         // the transfer fails with -EPIPE; the board does nothing
  io_error,      // the transfer fails with -EIO; the board does nothing
  timeout,       // the board never answers (see TransferOutcome)
  gone,          // this one transfer fails with -ENODEV (for a lasting loss see BoardModel::set_gone_after)
  short_length,  // only `short_length` bytes of the data stage move; an OUT transfer stores only those
  corrupt,       // the bits of data byte `corrupt_offset` are flipped: in what the host reads back (IN)
                 // or in what the board stores (OUT)
  signal,        // the board's user is sent signal `signal_number` (see BoardModel::set_signal_sender),
                 // then the transfer is answered as usual: a signal at a chosen moment of a run;
                 // with `again_ms`, sent once more that many ms later, and the transfer
                 // answered as long after that
};

enum class Direction { any, in, out };

// Which transfers a fault hits and what happens to them. Unset fields match anything.
struct FaultRule {
  std::optional<uint8_t> request = std::nullopt;  // bRequest
  Direction direction = Direction::any;
  std::optional<uint16_t> index = std::nullopt;   // wIndex
  int nth = 1;                     // the nth matching transfer (1 = the first) ...
  bool every = false;              // ... or, when set, every matching transfer from the nth on
  FaultKind kind = FaultKind::stall;
  int short_length = -1;           // short_length: bytes moved; -1 means half of wLength
  int corrupt_offset = 0;          // corrupt: index of the damaged byte in the data stage
  int signal_number = 15;          // signal: the signal sent (SIGTERM by default)
  // signal: the same signal again, this many ms after the first: one stop delivered twice
  // (a process group signalled while a wrapper in it passes the signal on) or an operator
  // who signals a second time
  std::optional<int> again_ms = std::nullopt;
};

// Runner syntax: comma-separated key=value pairs, keys in any order:
//   kind=stall|io|timeout|gone|short|corrupt|signal   (required)
//   request=0xc6   direction=in|out   index=N   nth=N   every (no value)
//   length=N (short)   offset=N (corrupt)   signal=N   again=MS (signal)
// Numbers are decimal or 0x-prefixed hex. Example: "nth=3,request=0xc6,kind=corrupt".
// On a syntax error returns nothing and puts the reason into `error`.
std::optional<FaultRule> parse_fault_rule(std::string_view text, std::string& error);

}  // namespace virtual_board
