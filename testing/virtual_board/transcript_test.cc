/*
 * Compares both text forms with literal strings, so a change of spacing, digit width or order
 * shows up as a failure.
 */
#include "testing/virtual_board/transcript.h"

#include <gtest/gtest.h>

namespace virtual_board {
namespace {

TEST(TranscriptText, OneLinePerTransferInTheDocumentedForm) {
  const Transcript transcript = {
      {{0xC0, 0x72, 0, 0, 2}, {0x30, 0x00}, 2},
      {{0x40, 0xC4, 1, 0x0105, 0}, {}, 0},
      {{0xC0, 0xC3, 0, 5, 256}, {}, -32},
      {{0x40, 0xA0, 0xFC00, 0x0002, 3}, {0xAB, 0x0C, 0xFF}, 3},
  };
  EXPECT_EQ(format_transcript(transcript),
            "c0 72 0000 0000 2 2 3000\n"
            "40 c4 0001 0105 0 0 -\n"
            "c0 c3 0000 0005 256 -32 -\n"
            "40 a0 fc00 0002 3 3 ab0cff\n");
}

TEST(TranscriptText, CountsPerRequestAndDirection) {
  // The requests come as c7, c5, 72, so the expected text also proves the sorting. The stalled 72
  // read is counted although it moved no data.
  const Transcript transcript = {
      {{0x40, 0xC7, 1, 0, 0}, {}, 0},      {{0xC0, 0xC7, 0, 0, 1}, {0x01}, 1}, {{0xC0, 0xC7, 0, 0, 1}, {0x00}, 1},
      {{0x40, 0xC5, 0, 0, 2}, {1, 2}, 2},  {{0xC0, 0x72, 0, 0, 2}, {}, -32},
  };
  EXPECT_EQ(format_transfer_counts(transcript), "72 in 1\nc5 out 1\nc7 in 2\nc7 out 1\n");
}

}  // namespace
}  // namespace virtual_board
