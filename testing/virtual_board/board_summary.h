#pragma once

#include <string>

#include "testing/virtual_board/board_model.h"

namespace virtual_board {

// What a board holds when the operator takes it out, as the runner writes it for each
// board (PORT-N.txt in the operator's folder), one "key value..." line each:
//   port 2-1.1                     where it was
//   board 1                        its number at that port, from 1
//   identity HOLM                  what it ran when taken out
//   fw-flash END SHA256            the controller-firmware flash: END, the offset after
//   fpga-flash END SHA256          its last byte that is not 0xFF (0 when erased), and the
//   eeprom END SHA256              SHA-256 of bytes 0 to END (sha256sum of `head -c END`)
//   eeprom-serial 16 hex digits    EEPROM bytes 0 to 7 as stored (serial of systems 0x30, 0x31)
//   flash-serial 16 hex digits     FPGA flash bytes 2,457,600 to +7, sector 600 (system 0x23)
//   board-time TOTAL BUSY SPI TRANSFER LATE   as in the counts file, over its whole life
std::string format_board_summary(const BoardModel& board, const std::string& port, int number);

}  // namespace virtual_board
