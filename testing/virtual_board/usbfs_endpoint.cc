/*
 * Plays the kernel's side of usbfs for one device node. A submitted control URB is run on the
 * board model at once, and its answer waits in a queue until the client reaps it. A request that
 * timed out is held apart until the client discards it, which moves it to that same queue. Each
 * waiting URB holds a reference to its resolved memory, given up on reaping or destruction.
 */
#include "testing/virtual_board/usbfs_endpoint.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace virtual_board {

namespace {

constexpr size_t kSetupSize = 8;

void answer_capabilities(UMockdevIoctlClient* client) {
  UMockdevIoctlData* word = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(uint32_t), nullptr);
  const uint32_t capabilities = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                                USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                USBDEVFS_CAP_ZERO_PACKET;
  std::memcpy(word->data, &capabilities, sizeof capabilities);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(word);
}

}  // namespace

UsbfsEndpoint::UsbfsEndpoint(BoardModel& model) : model_(model), handler_(umockdev_ioctl_base_new()) {
  // The signal carries the bare object pointer, so this object must stay at its address while
  // connected.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsEndpoint::on_ioctl), this);
}

UsbfsEndpoint::~UsbfsEndpoint() {
  // Disconnecting comes first, so that no later signal reaches a destroyed object if the handler
  // is still referenced elsewhere.
  g_signal_handlers_disconnect_by_data(handler_, this);
  for (Urb& urb : completed_) g_object_unref(urb.data);
  for (Urb& urb : unanswered_) g_object_unref(urb.data);
  g_object_unref(handler_);
}

int UsbfsEndpoint::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, UsbfsEndpoint* self) {
  return self->handle(client) ? TRUE : FALSE;
}

bool UsbfsEndpoint::handle(UMockdevIoctlClient* client) {
  switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES:
      answer_capabilities(client);
      return true;
    case USBDEVFS_SUBMITURB:
      submit(client);
      return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      reap(client);
      return true;
    case USBDEVFS_DISCARDURB:
      discard(client);
      return true;
    case USBDEVFS_GETDRIVER:
      umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver bound
      return true;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
    case USBDEVFS_DISCONNECT_CLAIM:
      // These succeed without touching the model or the waiting URBs.
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    default:
      // Unknown requests are answered here too: every branch completes the client exactly once and
      // reports the ioctl as handled.
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
}

void UsbfsEndpoint::submit(UMockdevIoctlClient* client) {
  UMockdevIoctlData* urb_data =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb), nullptr);
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  // The minimum length also keeps the subtraction of the setup size, here and in reap, from
  // wrapping below zero.
  if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < static_cast<int>(kSetupSize)) {
    g_object_unref(urb_data);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  UMockdevIoctlData* buffer =
      umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), urb->buffer_length, nullptr);
  const SetupPacket setup = decode_setup(buffer->data);
  const size_t room = static_cast<size_t>(urb->buffer_length) - kSetupSize;
  std::span<const uint8_t> out_data;
  // OUT data follows the setup packet, limited to what the buffer holds: wLength 16 in a 12-byte
  // buffer passes 4 bytes.
  if (!setup.is_in()) out_data = {buffer->data + kSetupSize, std::min<size_t>(setup.length, room)};
  Urb pending{urb_data, model_.control_transfer(setup, out_data)};
  g_object_unref(buffer);  // urb_data keeps the resolved buffer

  if (pending.outcome.result == -ETIMEDOUT) {
    unanswered_.push_back(std::move(pending));
  } else {
    completed_.push_back(std::move(pending));
  }
  // Submitting succeeds even if the transfer stalled; the client learns the transfer's own result
  // from the URB when it reaps it.
  umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsEndpoint::reap(UMockdevIoctlClient* client) {
  if (completed_.empty()) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return;
  }
  Urb done = std::move(completed_.front());
  completed_.pop_front();

  auto* urb = reinterpret_cast<usbdevfs_urb*>(done.data->data);
  const TransferOutcome& outcome = done.outcome;
  const size_t room = static_cast<size_t>(urb->buffer_length) - kSetupSize;
  const size_t delivered = std::min(outcome.in_data.size(), room);
  // IN data goes behind the setup packet, cut to the room left there.
  if (delivered > 0) std::memcpy(static_cast<uint8_t*>(urb->buffer) + kSetupSize, outcome.in_data.data(), delivered);
  // A result of -32 gives status -32 and length 0; a result of 2 gives status 0 and length 2, the
  // setup bytes not counted.
  urb->status = outcome.result < 0 ? outcome.result : 0;
  urb->actual_length = outcome.result < 0 ? 0 : std::min<int>(outcome.result, static_cast<int>(room));

  UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr);
  umockdev_ioctl_data_set_ptr(pointer, 0, done.data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(pointer);
  // Released only after the reply, which still refers to this URB's memory.
  g_object_unref(done.data);
}

void UsbfsEndpoint::discard(UMockdevIoctlClient* client) {
  // The argument is the client's URB pointer itself, not a pointer to it.
  const gulong client_urb = *reinterpret_cast<gulong*>(umockdev_ioctl_client_get_arg(client)->data);
  // Only timed-out requests are searched. A URB whose answer is already queued gets EINVAL and
  // stays there to be reaped.
  auto found = std::find_if(unanswered_.begin(), unanswered_.end(),
                            [&](const Urb& urb) { return urb.data->client_addr == client_urb; });
  if (found == unanswered_.end()) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  Urb cancelled = std::move(*found);
  unanswered_.erase(found);
  // ENOENT is the status of a cancelled URB. The client still has to reap it, so it joins the
  // queue behind earlier answers.
  cancelled.outcome = TransferOutcome{-ENOENT, {}};
  completed_.push_back(std::move(cancelled));
  umockdev_ioctl_client_complete(client, 0, 0);
}

}  // namespace virtual_board
