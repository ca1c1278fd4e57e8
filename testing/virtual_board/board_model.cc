/*
 * Answers USB control transfers in memory as an emulated camera board would, with RAM, two SPI
 * flashes and an EEPROM behind vendor requests. control_transfer is the way in: it notes the
 * arrival time, lets a gone board or a matching fault rule step in, and otherwise passes the
 * request to answer, which picks the memory from the request number and what the current identity
 * serves. The outcome then goes into the transcript and the time totals. Identity changes through
 * power_on and run_ram_image, which both end in come_up_as. Flash busy times are judged against
 * the arrival time, so it must be set before a request is answered.
 */
#include "testing/virtual_board/board_model.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "testing/virtual_board/boot_image.h"

namespace virtual_board {

namespace {

constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;

constexpr uint8_t kSystemIdRequest = 0x72;
constexpr uint8_t kRamRequest = 0xA0;
constexpr uint8_t kEepromWrite = 0xBA;
constexpr uint8_t kEepromStatus = 0xBC;  // the read, 0xBB, sits between the two
constexpr uint8_t kFirmwareFlashWrite = 0xC2;  // then read, then erase/status
constexpr uint8_t kFpgaFlashWrite = 0xC5;

// A request's index counts these units, so index 3 is byte 768 in the firmware flash and byte
// 12,288 in the FPGA flash. One write or read touches at most one unit.
constexpr uint32_t kFirmwareSectorSize = 256;
constexpr uint32_t kFpgaSectorSize = 4096;

constexpr const char* kBootLoader = "CYBOOT";

TransferOutcome failure(int negative_errno) { return TransferOutcome{negative_errno, {}}; }
TransferOutcome moved(size_t count) { return TransferOutcome{static_cast<int>(count), {}}; }
TransferOutcome returned(std::vector<uint8_t> data) {
  const int count = static_cast<int>(data.size());
  return TransferOutcome{count, std::move(data)};
}

bool direction_matches(Direction direction, const SetupPacket& setup) {
  return direction == Direction::any || (direction == Direction::in) == setup.is_in();
}

// A field the rule leaves unset matches every transfer, so a rule without request, index and
// direction counts them all.
bool rule_matches(const FaultRule& rule, const SetupPacket& setup) {
  return (!rule.request || *rule.request == setup.request) && direction_matches(rule.direction, setup) &&
         (!rule.index || *rule.index == setup.index);
}

}  // namespace

// image_speed_ keeps the configured speed, because come_up_as overwrites config_.speed while the
// boot loader runs. The initialisers read config_, not the moved-from parameter, so config_ must
// stay declared ahead of the members built from it.
BoardModel::BoardModel(BoardConfig config)
    : config_(std::move(config)), image_speed_(config_.speed), busy_times_(config_.flash_timing_seed) {
  if (!config_.flash_identity.empty()) power_on();
}

// RAM and the start address are lost, while flash and EEPROM contents, fault rules and the
// transcript stay. With a flash identity set, the firmware flash decides what runs: that identity
// if it holds a boot image, the boot loader if not.
void BoardModel::power_on() {
  ram_.clear();
  start_address_.reset();
  if (config_.flash_identity.empty()) return come_up_as(config_.name);
  come_up_as(holds_boot_image(firmware_flash_) ? config_.flash_identity : std::string(kBootLoader));
}

// Unlike power_on, this keeps RAM and the start address, since the image now running was loaded
// there.
void BoardModel::run_ram_image() { come_up_as(config_.ram_image_identity); }

// The controller starts again: what it knew of the host and of the flashes is gone.
void BoardModel::come_up_as(const std::string& name) {
  config_.name = name;
  // The boot loader shows up at "480", and any other identity gets the configured speed back. A
  // board without a flash identity keeps its speed.
  if (!config_.flash_identity.empty()) config_.speed = name == kBootLoader ? "480" : image_speed_;
  standard_state_ = {};
  firmware_state_ = {};
  fpga_state_ = {};
  eeprom_status_ = 0;
  // Only the gone state is undone here: a countdown set by set_gone_after is left running and can
  // still take the board away after a restart.
  gone_ = false;
  left_after_start_ = false;
}

BoardIdentity BoardModel::identity() const {
  return find_identity(config_.name).value_or(BoardIdentity{config_.name, 0, 0});
}

DeviceStrings BoardModel::strings() const {
  DeviceStrings strings = default_strings(config_.name);
  if (config_.manufacturer) strings.manufacturer = *config_.manufacturer;
  if (config_.product) strings.product = *config_.product;
  if (config_.serial) strings.serial = *config_.serial;
  return strings;
}

DeviceDescriptors BoardModel::descriptors() const { return board_descriptors(identity(), config_.speed, strings()); }

// Bytes never written read as 0. The address wraps at 32 bits, so the byte after 0xFFFFFFFF is the
// one at 0.
std::vector<uint8_t> BoardModel::ram_bytes(uint32_t address, size_t count) const {
  std::vector<uint8_t> bytes(count, 0);
  for (size_t i = 0; i < count; ++i) {
    auto found = ram_.find(static_cast<uint32_t>(address + i));
    if (found != ram_.end()) bytes[i] = found->second;
  }
  return bytes;
}

void BoardModel::add_fault(const FaultRule& rule) { faults_.push_back(ActiveFault{rule, 0}); }

void BoardModel::clear_faults() { faults_.clear(); }

// Counts the transfers still answered: with 2, the next two work and the third fails with ENODEV.
// Zero or a negative number makes the very next one fail.
void BoardModel::set_gone_after(int transfers) { transfers_until_gone_ = std::max(transfers, 0); }

BoardDuration BoardModel::now() const {
  return config_.clock ? config_.clock->now() : BoardDuration(std::chrono::steady_clock::now().time_since_epoch());
}

TransferOutcome BoardModel::control_transfer(const SetupPacket& setup, std::span<const uint8_t> out_data) {
  // Read once, so that every busy check within this transfer compares against the same instant.
  arrival_ = now();
  ++transfers_;
  if (transfers_until_gone_) {
    if (*transfers_until_gone_ == 0) {
      gone_ = true;
      transfers_until_gone_.reset();
    } else {
      --*transfers_until_gone_;
    }
  }

  TransferOutcome outcome;
  // A gone board is tested first, so transfers it refuses do not count as matches for the fault
  // rules.
  if (gone_) {
    outcome = failure(-ENODEV);
  } else if (const FaultRule* fault = fault_for(setup)) {
    outcome = apply_fault(*fault, setup, out_data);
  } else {
    outcome = answer(setup, out_data);
  }

  // For OUT transfers the transcript keeps what the host sent, even when a fault shortened or
  // damaged what the board stored. For IN transfers it keeps what the host received, damage
  // included.
  TranscriptEntry entry{setup, {}, outcome.result};
  if (setup.is_in()) {
    entry.data = outcome.in_data;
  } else {
    entry.data.assign(out_data.begin(), out_data.end());
  }
  transcript_.push_back(std::move(entry));
  time_.transfers += control_transfer_time;
  // Moved only after the answer, so this transfer is judged at its arrival and the next one
  // arrives at least control_transfer_time later.
  if (config_.clock) config_.clock->advance(control_transfer_time);
  return outcome;
}

// The loop goes on after a rule fires, because every matching rule must count this transfer. When
// several fire at once, the one added first wins and the others' turn is used up.
const FaultRule* BoardModel::fault_for(const SetupPacket& setup) {
  const FaultRule* firing = nullptr;
  for (ActiveFault& fault : faults_) {
    if (!rule_matches(fault.rule, setup)) continue;
    ++fault.matches;
    // nth counts from 1: with nth 3 the rule fires on the third match alone, and with `every` on
    // the third and all later ones.
    const bool fires = fault.matches == fault.rule.nth || (fault.rule.every && fault.matches > fault.rule.nth);
    if (fires && !firing) firing = &fault.rule;
  }
  return firing;
}

void BoardModel::send_signal(int signal_number) const {
  if (signal_sender_) signal_sender_(signal_number);
  else kill(getpid(), signal_number);
}

TransferOutcome BoardModel::apply_fault(const FaultRule& fault, const SetupPacket& setup,
                                        std::span<const uint8_t> out_data) {
  // The first four kinds return without calling answer, so the board's memories and busy state
  // stay untouched. The gone kind fails this one transfer only, as it does not set gone_.
  switch (fault.kind) {
    case FaultKind::stall:
      return stall();
    case FaultKind::io_error:
      return failure(-EIO);
    case FaultKind::timeout:
      return failure(-ETIMEDOUT);
    case FaultKind::gone:
      return failure(-ENODEV);
    case FaultKind::short_length: {
      // A negative short_length means half the requested length, rounded down: 4,096 becomes
      // 2,048.
      const size_t wanted = fault.short_length < 0 ? setup.length / 2u : static_cast<size_t>(fault.short_length);
      // A shortened OUT transfer really stores only its front part, whereas an IN request is
      // answered in full and then cut, so its side effects, such as a used-up busy poll, still
      // happen.
      if (!setup.is_in()) return answer(setup, out_data.first(std::min(wanted, out_data.size())));
      TransferOutcome outcome = answer(setup, out_data);
      if (outcome.result > static_cast<int>(wanted)) {
        outcome.in_data.resize(wanted);
        outcome.result = static_cast<int>(wanted);
      }
      return outcome;
    }
    case FaultKind::signal:
      send_signal(fault.signal_number);
      if (fault.again_ms) {
        // The answer waits as long again: kill() returns before the handler runs, and a
        // second signal meant to come during the transfer must not race its answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(*fault.again_ms));
        send_signal(fault.signal_number);
        std::this_thread::sleep_for(std::chrono::milliseconds(*fault.again_ms));
      }
      return answer(setup, out_data);
    case FaultKind::corrupt: {
      const size_t at = static_cast<size_t>(std::max(fault.corrupt_offset, 0));
      if (!setup.is_in()) {
        std::vector<uint8_t> damaged(out_data.begin(), out_data.end());
        // Inverting all eight bits guarantees a different value, such as 0x12 to 0xED. An offset
        // past the end leaves the data as it was.
        if (at < damaged.size()) damaged[at] ^= 0xFF;
        return answer(setup, damaged);
      }
      TransferOutcome outcome = answer(setup, out_data);
      if (at < outcome.in_data.size()) outcome.in_data[at] ^= 0xFF;
      return outcome;
    }
  }
  return stall();
}

TransferOutcome BoardModel::answer(const SetupPacket& setup, std::span<const uint8_t> out_data) {
  // Standard requests come first because every identity answers them, before the vendor requests
  // are narrowed to what this one serves.
  if (auto standard = answer_standard(descriptors(), standard_state_, setup, out_data)) return *standard;
  const VendorRequests serves = vendor_requests(config_.name);
  const uint8_t request = setup.request;
  if (serves.system_id && request == kSystemIdRequest) return answer_system_id(setup);
  if (serves.ram && request == kRamRequest) return answer_ram(setup, out_data);
  if (serves.eeprom && request >= kEepromWrite && request <= kEepromStatus) return answer_eeprom(setup, out_data);
  const bool firmware_flash = request >= kFirmwareFlashWrite && request < kFpgaFlashWrite;
  const bool fpga_flash = request >= kFpgaFlashWrite && request < kFpgaFlashWrite + 3;
  if (serves.flash && firmware_flash) return answer_flash(FlashId::firmware, setup, out_data);
  if (serves.flash && fpga_flash) return answer_flash(FlashId::fpga, setup, out_data);
  return stall();
}

TransferOutcome BoardModel::answer_system_id(const SetupPacket& setup) {
  if (setup.request_type != kVendorIn) return stall();
  // Low byte first: 0x1234 is sent as 0x34, 0x12, and a request for one byte gets only 0x34.
  std::vector<uint8_t> id = {static_cast<uint8_t>(config_.system_id & 0xFF), static_cast<uint8_t>(config_.system_id >> 8)};
  id.resize(std::min<size_t>(id.size(), setup.length));
  return returned(std::move(id));
}

TransferOutcome BoardModel::answer_flash(FlashId id, const SetupPacket& setup, std::span<const uint8_t> out_data) {
  const uint8_t first = id == FlashId::firmware ? kFirmwareFlashWrite : kFpgaFlashWrite;
  const uint32_t sector_size = id == FlashId::firmware ? kFirmwareSectorSize : kFpgaSectorSize;
  const int operation = setup.request - first;  // 0 write, 1 read, 2 erase or status
  SpiFlash& memory = flash(id);
  FlashState& state = id == FlashId::firmware ? firmware_state_ : fpga_state_;
  const uint64_t address = uint64_t{setup.index} * sector_size;
  const bool sector_in_range = address + sector_size <= SpiFlash::size;

  // The controller passes every request on; a chip still busy ignores all but the status read.
  const bool deaf = timed_busy(state);
  if (operation == 0 && setup.request_type == kVendorOut && setup.value == 0 && sector_in_range) {
    // Bytes past the sector are dropped, yet the result reports all that were sent: 300 bytes to
    // the firmware flash program 256 and return 300. A deaf chip reports success too, so only a
    // status read or a read-back shows that nothing was stored.
    const auto programmed = out_data.first(std::min<size_t>(out_data.size(), sector_size));
    time_.spi += spi_time(programmed.size());
    if (!deaf) {
      memory.program(static_cast<uint32_t>(address), programmed);
      start_busy(state, busy_times_.program(config_.flash_timing, programmed.size()));
    }
    return moved(out_data.size());
  }
  if (operation == 1 && setup.request_type == kVendorIn && setup.value == 0 && sector_in_range) {
    const uint32_t count = std::min<uint32_t>(setup.length, sector_size);
    // A busy chip leaves its data line undriven, and the pulled-up line reads as 0xFF.
    std::vector<uint8_t> bytes =
        deaf ? std::vector<uint8_t>(count, 0xFF) : memory.read(static_cast<uint32_t>(address), count);
    time_.spi += spi_time(bytes.size());
    return returned(std::move(bytes));
  }
  // The index here counts erase sectors, not write units, so it has its own limit. Erase and
  // status share a request number and differ by direction and value.
  if (operation == 2 && setup.request_type == kVendorOut && setup.value == 1 &&
      setup.index < SpiFlash::erase_sector_count) {
    if (!deaf) {
      memory.erase(setup.index);
      start_busy(state, busy_times_.erase(config_.flash_timing));
    }
    return moved(0);
  }
  if (operation == 2 && setup.request_type == kVendorIn && setup.value == 0) {
    // Asked before the length is looked at, so even a zero-length status read uses up one busy
    // poll.
    const bool busy = answer_busy(state);
    std::vector<uint8_t> status;
    if (setup.length > 0) status.push_back(busy ? 1 : 0);
    return returned(std::move(status));
  }
  return stall();
}

void BoardModel::start_busy(FlashState& state, BoardDuration busy_time) {
  state.busy_left = config_.busy_polls;
  state.busy_until.reset();
  // Leaving busy_until unset here keeps a flash without timing from adding to the late total, and
  // busy_polls alone then decides how often it reports busy.
  if (busy_time <= BoardDuration::zero()) return;
  time_.busy += busy_time;
  state.busy_until = arrival_ + busy_time;
}

// Busy while busy_polls answers are left or the timed busy time lasts. The first ready answer
// after a timed busy time tells how late the host saw its end.
bool BoardModel::timed_busy(const FlashState& state) const {
  // Only this timed part makes the chip ignore requests. Remaining busy_polls affect just the
  // status answer, so writes and reads still work during them.
  return state.busy_until && arrival_ < *state.busy_until;
}

bool BoardModel::answer_busy(FlashState& state) {
  const bool busy = state.busy_left > 0 || timed_busy(state);
  if (state.busy_left > 0) --state.busy_left;
  if (!busy && state.busy_until) {
    // If the busy time ended at 10 ms and the first ready answer is asked for at 12 ms, 2 ms are
    // added. The reset below keeps later polls from adding to it again.
    time_.late += arrival_ - *state.busy_until;
    state.busy_until.reset();
  }
  return busy;
}

TransferOutcome BoardModel::answer_eeprom(const SetupPacket& setup, std::span<const uint8_t> out_data) {
  // Reports how the last addressed read or write went, whatever device address is given, and
  // reading it does not clear it.
  if (setup.request == kEepromStatus) {
    if (setup.request_type != kVendorIn) return stall();
    return returned(setup.length > 0 ? std::vector<uint8_t>{eeprom_status_} : std::vector<uint8_t>{});
  }
  const bool is_write = setup.request == kEepromWrite;
  if (setup.request_type != (is_write ? kVendorOut : kVendorIn)) return stall();

  // The memory's address bit 16 travels as bit 0 of the device address, so the chip
  // answers on two neighbouring device addresses.
  const bool addressed = setup.value <= 0x7F && (setup.value & 0x7E) == (config_.eeprom_address & 0x7E);
  // With 0x50 configured, 0x50 and 0x51 are answered and 0x52 is not. A miss leaves its status
  // behind for the next status read.
  if (!addressed) {
    eeprom_status_ = config_.eeprom_missing_device_status;
    return stall();
  }
  // Device address 0x51 with index 0x0010 gives memory address 0x10010.
  const uint32_t address = (uint32_t{setup.value & 1u} << 16) | setup.index;
  eeprom_status_ = 0;
  if (!is_write) return returned(eeprom_.read(address, setup.length));
  eeprom_.write_page(address, out_data);
  // The page has already gone to the memory, so a configured status changes what the host is told,
  // not what was written.
  eeprom_status_ = config_.eeprom_status_after_write.value_or(0);
  return moved(out_data.size());
}

TransferOutcome BoardModel::answer_ram(const SetupPacket& setup, std::span<const uint8_t> out_data) {
  // The index holds the upper half: index 0x4000 with value 0x0100 is address 0x40000100.
  const uint32_t address = (uint32_t{setup.index} << 16) | setup.value;
  if (setup.request_type == kVendorIn) return returned(ram_bytes(address, setup.length));
  if (setup.request_type != kVendorOut) return stall();
  // An OUT request without data is the start request, and its address is the entry point. It still
  // succeeds when the board leaves the bus; the transfers after it fail with ENODEV until
  // come_up_as runs.
  if (setup.length == 0) {
    start_address_ = address;
    // The image started re-enumerates as what it is; the boot loader leaves the bus.
    const bool image_starts = !config_.flash_identity.empty() && config_.name == kBootLoader;
    if (config_.leave_after_start || image_starts) {
      gone_ = true;
      left_after_start_ = true;
    }
    return moved(0);
  }
  for (size_t i = 0; i < out_data.size(); ++i) ram_[static_cast<uint32_t>(address + i)] = out_data[i];
  return moved(out_data.size());
}

}  // namespace virtual_board
