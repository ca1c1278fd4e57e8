#ifndef LUMORA_BOARDS_UTILS_SECTOR_CHECK_H
#define LUMORA_BOARDS_UTILS_SECTOR_CHECK_H

// Reading a sector back and comparing it with what it should hold: the one
// rule of every read-back, of the writers and of a check alike.

#include <cstddef>
#include <vector>

#include "boards/utils/flash_cmd.h"

enum class SectorCheck { holds, differs, board_lost };

// `sector` read into `read_back` and compared with the sector of `data` at
// `offset`. A sector that did not arrive in full is not known to hold the data:
// zeros in place of what did not arrive would match the zero padding of an
// image (and never read as erased). A short last sector of the data is compared
// against nothing beyond the data, and so never holds. Nothing is read once the
// board is lost.
SectorCheck check_sector(FlashCmd& commands, libusb_device_handle* handle, int sector,
                         const std::vector<unsigned char>& data, std::size_t offset, long& errors,
                         std::vector<unsigned char>& read_back,
                         FlashCmd::ReadFailure failure = FlashCmd::ReadFailure::error);

// A written sector read back: "Bad flash" and one error in both counters when
// it differs. False when the board was lost on the way.
bool read_back_checked(FlashCmd& commands, libusb_device_handle* handle, int sector,
                       const std::vector<unsigned char>& data, std::size_t offset, long& operation_errors,
                       int* errors);

#endif
