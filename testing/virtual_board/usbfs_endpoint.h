#pragma once

#include <deque>
#include <vector>

#include "testing/virtual_board/board_model.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace virtual_board {

// Answers the usbfs ioctls that libusb sends to one device node, passing control URBs to a
// board model. Runs on umockdev's worker thread.
class UsbfsEndpoint {
 public:
  explicit UsbfsEndpoint(BoardModel& model);
  ~UsbfsEndpoint();
  UsbfsEndpoint(const UsbfsEndpoint&) = delete;
  UsbfsEndpoint& operator=(const UsbfsEndpoint&) = delete;

  // The umockdev handler to attach to the device node.
  UMockdevIoctlBase* handler() const { return handler_; }

 private:
  // A submitted URB with the board's answer, waiting to be reaped.
  struct Urb {
    UMockdevIoctlData* data;  // the client's usbdevfs_urb, resolved (owned reference)
    TransferOutcome outcome;
  };

  static int on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, UsbfsEndpoint* self);
  bool handle(UMockdevIoctlClient* client);
  void submit(UMockdevIoctlClient* client);
  void reap(UMockdevIoctlClient* client);
  void discard(UMockdevIoctlClient* client);

  BoardModel& model_;
  UMockdevIoctlBase* handler_;
  std::deque<Urb> completed_;
  std::vector<Urb> unanswered_;  // timed-out requests: completed only when libusb discards them
};

}  // namespace virtual_board
