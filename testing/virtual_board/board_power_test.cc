// A board that boots what its controller flash holds: the ROM's judgement of the image, what
// the board is after a power-up or a started RAM image, and its summary.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "testing/virtual_board/board_model.h"
#include "testing/virtual_board/board_summary.h"
#include "testing/virtual_board/boot_image.h"
#include "firmware_updater/sha256.h"

namespace virtual_board::power {
namespace {

using Bytes = std::vector<uint8_t>;

// Vendor requests to the device; the top bit, set in 0xC0, makes the data stage run from board to
// host.
constexpr uint8_t kIn = 0xC0;
constexpr uint8_t kOut = 0x40;

// Low byte first: 0x40000000 goes in as 00 00 00 40.
void put_word(Bytes& bytes, uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
}

// "CY", code, firmware with checksum, one section of `words` words at 0x40000000, and the
// end record with the sum of the data words.
Bytes boot_image(uint32_t words = 3) {
  // With three words the image has 36 bytes: the header at 0, the word count at 4, the address at
  // 8, data from 12, the end record from 24 and its sum at 32. The cases below change bytes by
  // these offsets.
  Bytes image = {'C', 'Y', 0x00, 0xB0};
  put_word(image, words);
  put_word(image, 0x40000000);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < words; ++i) {
    // Three words give 0x11111111, 0x22222222 and 0x33333333, with the sum 0x66666666; in long
    // images the sum wraps at 32 bits.
    put_word(image, 0x11111111 * (i + 1));
    sum += 0x11111111 * (i + 1);
  }
  // A word count of zero is what tells the end record from another section.
  put_word(image, 0);
  put_word(image, 0x40000000);
  put_word(image, sum);
  return image;
}

struct ImageCase {
  const char* what;
  std::function<void(Bytes&)> change;
  bool boots;
};

TEST(BootImage, TheRomBootsOnlyAWholeImageWithItsChecksum) {
  // Bytes 4 to 7 hold the word count. Setting byte 6 to 0x02 turns 3 into 0x00020003, which is
  // 131,075 words or 524,300 bytes, over the 524,288 of 512 KiB. Setting byte 7 to 0xFF sets the
  // sign bit.
  const ImageCase cases[] = {
      {"sound", [](Bytes&) {}, true},
      {"erased flash", [](Bytes& image) { image.clear(); }, false},
      {"no CY", [](Bytes& image) { image[1] = 'X'; }, false},
      {"data, not code", [](Bytes& image) { image[2] = 0x01; }, false},
      {"EEPROM size bits are no concern", [](Bytes& image) { image[2] = 0x0E; }, true},
      {"image type 0xB1", [](Bytes& image) { image[3] = 0xB1; }, false},
      {"checksum off by one", [](Bytes& image) { ++image[image.size() - 4]; }, false},
      {"a data word changed", [](Bytes& image) { image[12] ^= 0x01; }, false},
      {"no end record", [](Bytes& image) { image.resize(image.size() - 12); }, false},
      {"a section past 512 KiB", [](Bytes& image) { image[6] = 0x02; }, false},  // 131,075 words
      {"a negative length", [](Bytes& image) { image[7] = 0xFF; }, false},
  };
  for (const ImageCase& c : cases) {
    // Image and flash are made anew for each case, so that no change carries over to the next.
    Bytes image = boot_image();
    c.change(image);
    SpiFlash flash;
    flash.load(0, image);
    EXPECT_EQ(holds_boot_image(flash), c.boots) << c.what;
  }
  SpiFlash largest;
  // The 24 bytes taken off are the header, the section's count and address, and the end record;
  // 131,066 words remain, and 524,264 + 24 is exactly 524,288.
  largest.load(0, boot_image((512 * 1024 - 4 - 8 - 12) / 4));
  EXPECT_TRUE(holds_boot_image(largest)) << "an image of exactly 512 KiB";
}

TransferOutcome send(BoardModel& board, uint8_t request, uint16_t value, uint16_t index, const Bytes& data) {
  return board.control_transfer(SetupPacket{kOut, request, value, index, static_cast<uint16_t>(data.size())}, data);
}

TransferOutcome fetch(BoardModel& board, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return board.control_transfer(SetupPacket{kIn, request, value, index, length}, {});
}

std::string shown(const BoardModel& board) { return board.identity().name + " at " + board.config().speed; }

TEST(BoardPower, APoweredBoardIsWhatItsFlashHoldsAndKeepsItsMemories) {
  // `name` is left at HOLM, yet with a flash_identity the constructor already starts the board
  // from its blank flash, without a power_on() call.
  BoardModel board({.system_id = 0x31, .flash_identity = "HOLM"});
  EXPECT_EQ(shown(board), "CYBOOT at 480") << "a blank board is the ROM boot loader";
  EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).result, -EPIPE);

  board.flash(FlashId::firmware).load(0, boot_image());
  // Sector 600 begins at byte 2,457,600; the read below asks for it by sector number, in the
  // index.
  board.flash(FlashId::fpga).load(600 * 4096, Bytes{1, 2});
  board.eeprom().load(0, Bytes{7, 8});
  // The address is split over the setup packet, low half in value and high half in index: 0x0000
  // and 0x4000 make 0x40000000.
  send(board, 0xA0, 0x0000, 0x4000, Bytes{1, 2, 3, 4});
  board.power_on();
  EXPECT_EQ(shown(board), "HOLM at 5000");
  EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).in_data, (Bytes{0x31, 0x00}));
  EXPECT_EQ(fetch(board, 0xBB, 0x5E, 0, 2).in_data, (Bytes{7, 8})) << "the same board: its EEPROM kept";
  EXPECT_EQ(fetch(board, 0xC6, 0, 600, 2).in_data, (Bytes{1, 2})) << "and its FPGA flash";
  EXPECT_TRUE(board.ram().empty()) << "RAM does not outlive the power";

  send(board, 0xC4, 1, 0, {});  // the camera's firmware erases its own image
  // Erasing does not change what the board runs now; the flash is looked at again only on
  // power-up.
  board.power_on();
  EXPECT_EQ(shown(board), "CYBOOT at 480");
  EXPECT_EQ(board.flash(FlashId::fpga).read(600 * 4096, 2), (Bytes{1, 2}));
}

TEST(BoardPower, AnImageStartedFromTheBootLoaderComesBackAsTheFlashProgrammer) {
  BoardModel board({.flash_identity = "GALEN"});
  ASSERT_EQ(send(board, 0xA0, 0x0000, 0x4000, Bytes{1, 2, 3, 4}).result, 4);
  // The same request without data starts the image. It is still answered with 0, and only the next
  // transfer finds the board gone.
  EXPECT_EQ(send(board, 0xA0, 0x0000, 0x4000, {}).result, 0) << "the start request completes";
  EXPECT_TRUE(board.left_after_start()) << "without --leave-after-start: the started image enumerates anew";
  EXPECT_EQ(fetch(board, 0xC3, 0, 0, 4).result, -ENODEV);

  board.run_ram_image();
  EXPECT_EQ(shown(board), "CYFLASH at 5000");
  EXPECT_FALSE(board.gone());
  // Nothing was loaded into this flash, so it reads as erased.
  EXPECT_EQ(fetch(board, 0xC3, 0, 0, 4).in_data, Bytes(4, 0xFF)) << "a flash programmer serves the flash";
  EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).result, -EPIPE);
  EXPECT_EQ(board.ram_bytes(0x40000000, 4), (Bytes{1, 2, 3, 4})) << "it runs from RAM";
  EXPECT_EQ(board.start_address(), 0x40000000u);
}

TEST(BoardPower, ABoardOfAFixedIdentityStaysWhatItIs) {
  BoardModel loader({.name = "CYBOOT", .speed = "480"});
  EXPECT_EQ(send(loader, 0xA0, 0x0030, 0x4000, {}).result, 0);
  EXPECT_FALSE(loader.left_after_start()) << "only with leave_after_start";
  // A bootable image makes no difference here, because without a flash_identity power_on() keeps
  // the configured name.
  loader.flash(FlashId::firmware).load(0, boot_image());
  loader.power_on();
  EXPECT_EQ(shown(loader), "CYBOOT at 480");
}

TEST(BoardSummary, GivesWhereEachMemoryEndsItsDigestAndTheSerials) {
  BoardModel board({.flash_identity = "HOLM"});
  // The trailing 0xFF looks like erased flash, so the summary ends this memory at 3 bytes, and the
  // expected digest is the well-known SHA-256 of "abc".
  board.flash(FlashId::firmware).load(0, Bytes{'a', 'b', 'c', 0xFF});
  // Eight bytes from 2,457,600 on put the end at 2,457,608; they come back as the flash serial in
  // the order they lie in.
  board.flash(FlashId::fpga).load(600 * 4096, Bytes{0, 0, 0, 0, 0, 0, 0x04, 0xD2});
  board.eeprom().load(0, Bytes{0xD2, 0x04});
  // "abc" is no boot image, so the board comes up as CYBOOT.
  board.power_on();
  // The boot loader refuses both requests, yet they count in the board time, which is 0.3 here and
  // 0.0 for the untouched board below.
  fetch(board, 0x72, 0, 0, 2);
  fetch(board, 0x72, 0, 0, 2);
  const std::string empty = sha256_hex({});
  EXPECT_EQ(format_board_summary(board, "2-1.3", 4),
            "port 2-1.3\nboard 4\nidentity CYBOOT\n"
            "fw-flash 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "fpga-flash 2457608 " + sha256_hex(board.flash(FlashId::fpga).read(0, 2457608)) + "\n"
            "eeprom 2 " + sha256_hex(Bytes{0xD2, 0x04}) + "\n"
            "eeprom-serial d204ffffffffffff\nflash-serial 00000000000004d2\n"
            "board-time 0.3 0.0 0.0 0.3 0.0\n");
  // A board with blank memories: each ends at 0 with the digest of no bytes, and the serials read
  // as erased.
  EXPECT_EQ(format_board_summary(BoardModel{}, "1-1", 1),
            "port 1-1\nboard 1\nidentity HOLM\nfw-flash 0 " + empty + "\nfpga-flash 0 " + empty + "\neeprom 0 " +
                empty + "\neeprom-serial ffffffffffffffff\nflash-serial ffffffffffffffff\n" +
                "board-time 0.0 0.0 0.0 0.0 0.0\n");
}

}  // namespace
}  // namespace virtual_board::power
