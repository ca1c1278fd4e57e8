#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "testing/virtual_board/board_clock.h"
#include "testing/virtual_board/board_identity.h"
#include "testing/virtual_board/control_setup.h"
#include "testing/virtual_board/eeprom_memory.h"
#include "testing/virtual_board/fault.h"
#include "testing/virtual_board/flash_timing.h"
#include "testing/virtual_board/spi_flash.h"
#include "testing/virtual_board/standard_requests.h"
#include "testing/virtual_board/transcript.h"
#include "testing/virtual_board/usb_descriptors.h"

namespace virtual_board {

struct BoardConfig {
  // Table name: CYBOOT, CYFLASH, GALEN, HOLM or ORVANE. Fixed once the board is on a bus.
  std::string name = "HOLM";
  // Speed text as sysfs has it: "1.5", "12", "480", "5000", "10000"; anything else reads as
  // unknown. Fixed once the board is on a bus.
  std::string speed = "5000";
  uint16_t system_id = 0x30;                 // answer to the system identifier request 0x72
  uint8_t eeprom_address = 0x5E;             // 7-bit I2C address of the EEPROM (0x5E or 0x50)
  uint8_t eeprom_missing_device_status = 0x05;  // I2C driver status after a request to another address
  std::optional<uint8_t> eeprom_status_after_write = std::nullopt;  // forces the status byte after each accepted write
  int busy_polls = 0;               // flash status answers busy this often after each erase or write
  bool leave_after_start = false;   // after the boot loader's start request, the board leaves the bus
  // How long the flash status answers busy after each erase or write, from the request on
  // (as well as the busy_polls answers). Meanwhile that chip ignores erases and writes, and
  // reads give 0xFF.
  FlashTiming flash_timing = FlashTiming::none;
  uint64_t flash_timing_seed = 1;  // of the varied busy times
  // The board's time: real time when null; else this clock, which each transfer moves by
  // control_transfer_time.
  std::shared_ptr<ManualClock> clock{};
  // String descriptors instead of the board kind's own (default_strings); an empty text
  // leaves that string out. Fixed once the board is on a bus.
  std::optional<std::string> manufacturer = std::nullopt;
  std::optional<std::string> product = std::nullopt;
  std::optional<std::string> serial = std::nullopt;
  // A board that boots what its controller-firmware flash holds, as the real one does each
  // time it is powered (power_on): with an image there that the controller's ROM takes
  // (holds_boot_image) it starts as this camera identity at `speed`, without one as the ROM
  // boot loader, CYBOOT at high speed ("480"). `name` then says what it runs now. Empty: the
  // board is `name` however often it is plugged in.
  std::string flash_identity{};
  // With flash_identity: what the image runs that the boot loader loads into RAM and starts
  // (a flash-programming image). The board leaves the bus on the start request, and comes
  // back as this at `speed` (run_ram_image).
  std::string ram_image_identity = "CYFLASH";
};

enum class FlashId { firmware, fpga };

// The board as its controller answers requests on endpoint 0: the standard ones of any USB
// device, and those of its vendor requests that its identity serves (vendor_requests):
// system identifier, two SPI flashes, the I2C EEPROM, the boot loader RAM; plus injected
// faults and a transcript of every transfer. Plain C++: the USB side lives in VirtualBus.
// Not thread-safe: inspect it only while no transfer is in flight (on a bus: VirtualBus::hold).
class BoardModel {
 public:
  explicit BoardModel(BoardConfig config = {});

  // Answers one control transfer; `out_data` is the host's data stage (empty for IN).
  // Records it in the transcript.
  TransferOutcome control_transfer(const SetupPacket& setup, std::span<const uint8_t> out_data);

  // Settings read at each transfer, so they may change between transfers.
  BoardConfig& config() { return config_; }
  const BoardConfig& config() const { return config_; }
  BoardIdentity identity() const;  // from config().name; vendor and product 0 for an unknown name
  DeviceStrings strings() const;   // the kind's own, with the config's texts in their place
  DeviceDescriptors descriptors() const;

  SpiFlash& flash(FlashId id) { return id == FlashId::firmware ? firmware_flash_ : fpga_flash_; }
  const SpiFlash& flash(FlashId id) const { return id == FlashId::firmware ? firmware_flash_ : fpga_flash_; }
  EepromMemory& eeprom() { return eeprom_; }
  const EepromMemory& eeprom() const { return eeprom_; }

  // Power for a board that boots from its flash (flash_identity); call them while the board
  // is off the bus. power_on: plugged in, the first time or again; it runs what its flash
  // holds, and everything of its time on the bus before is gone (RAM, start address, the
  // flashes' busy times, the standard requests' state) but its memories, transcript and
  // account of time. run_ram_image: the image the boot loader started enumerates, RAM kept.
  void power_on();
  void run_ram_image();
  // Transfers answered since the board was made; safe to ask from any thread.
  uint64_t transfers() const { return transfers_; }

  // Boot loader RAM: every byte written with 0xA0, by address.
  const std::map<uint32_t, uint8_t>& ram() const { return ram_; }
  // `count` bytes from `address`; bytes never written read as 0.
  std::vector<uint8_t> ram_bytes(uint32_t address, size_t count) const;
  // Entry address of the start request, once one came.
  std::optional<uint32_t> start_address() const { return start_address_; }

  void add_fault(const FaultRule& rule);
  void clear_faults();
  // Where a signal fault sends its signal; by default to this process (the
  // runner sends it to its command instead).
  void set_signal_sender(std::function<void(int signal_number)> sender) { signal_sender_ = std::move(sender); }
  // After `transfers` more transfers the board is gone: every later transfer fails with -ENODEV.
  void set_gone_after(int transfers);
  // Unplugs the board now.
  void leave_bus() { gone_ = true; }
  bool gone() const { return gone_; }
  // Whether it went off the bus after the boot loader's start request (`leave_after_start`);
  // safe to ask from any thread.
  bool left_after_start() const { return left_after_start_; }

  const Transcript& transcript() const { return transcript_; }
  void clear_transcript() { transcript_.clear(); }

  // The board's own account of its time since it started.
  const BoardTime& board_time() const { return time_; }

 private:
  struct ActiveFault {
    FaultRule rule;
    int matches = 0;
  };
  struct FlashState {
    int busy_left = 0;
    // End of the timed busy time that no status request has yet found over.
    std::optional<BoardDuration> busy_until;
  };

  BoardDuration now() const;
  void start_busy(FlashState& state, BoardDuration busy_time);
  // Whether the chip is inside its own busy time (flash_timing): it then ignores every
  // request but the status read, as a NOR flash does while its write-in-progress bit is set.
  bool timed_busy(const FlashState& state) const;
  bool answer_busy(FlashState& state);

  const FaultRule* fault_for(const SetupPacket& setup);
  TransferOutcome apply_fault(const FaultRule& fault, const SetupPacket& setup, std::span<const uint8_t> out_data);
  void send_signal(int signal_number) const;
  TransferOutcome answer(const SetupPacket& setup, std::span<const uint8_t> out_data);
  TransferOutcome answer_flash(FlashId id, const SetupPacket& setup, std::span<const uint8_t> out_data);
  TransferOutcome answer_eeprom(const SetupPacket& setup, std::span<const uint8_t> out_data);
  TransferOutcome answer_ram(const SetupPacket& setup, std::span<const uint8_t> out_data);
  TransferOutcome answer_system_id(const SetupPacket& setup);
  void come_up_as(const std::string& name);

  BoardConfig config_;
  const std::string image_speed_;  // of what it runs after the boot loader
  SpiFlash firmware_flash_;
  SpiFlash fpga_flash_;
  FlashState firmware_state_;
  FlashState fpga_state_;
  EepromMemory eeprom_;
  uint8_t eeprom_status_ = 0;
  StandardState standard_state_;
  std::map<uint32_t, uint8_t> ram_;
  std::optional<uint32_t> start_address_;
  std::vector<ActiveFault> faults_;
  std::function<void(int signal_number)> signal_sender_;
  std::optional<int> transfers_until_gone_;
  // Read by whoever watches the bus for boards that left, while transfers set it.
  std::atomic<bool> gone_ = false;
  std::atomic<bool> left_after_start_ = false;
  std::atomic<uint64_t> transfers_ = 0;
  Transcript transcript_;
  BoardDuration arrival_{};  // when the transfer being answered reached the board
  BoardTime time_;
  FlashBusyTimes busy_times_;
};

}  // namespace virtual_board
