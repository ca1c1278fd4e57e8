#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>

#include "testing/virtual_board/standard_requests.h"

namespace virtual_board {

// A hub, root hub or external, as it answers on endpoint 0: the standard requests, and the
// hub class's descriptor and hub and port status, which show what is plugged in where.
// Devices come and go while the hub is being asked: connect and disconnect are safe from
// any thread.
class HubModel {
 public:
  HubModel(DeviceDescriptors descriptors, std::string speed);

  void connect(int port, const std::string& speed);
  void disconnect(int port);

  TransferOutcome control_transfer(const SetupPacket& setup, std::span<const uint8_t> out_data);

  const DeviceDescriptors& descriptors() const { return descriptors_; }

 private:
  std::vector<uint8_t> hub_descriptor() const;
  std::vector<uint8_t> port_status(int port) const;

  const DeviceDescriptors descriptors_;
  const std::string speed_;
  StandardState state_;
  mutable std::mutex ports_mutex_;
  std::map<int, std::string> ports_;  // speed text of the device at each port in use
};

}  // namespace virtual_board
