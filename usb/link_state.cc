#include "usb/link_state.h"

#include <mutex>
#include <unordered_map>

namespace usb {
namespace {

// A few handles at most, each for the length of a run.
struct Registry {
    std::mutex mutex;
    std::unordered_map<libusb_device_handle*, LinkLoss> losses;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

LinkLoss link_loss(libusb_device_handle* handle) {
    Registry& r = registry();
    // Held until the result is copied out, since another thread's insert or erase could invalidate
    // the iterator.
    const std::lock_guard lock(r.mutex);
    const auto found = r.losses.find(handle);
    return found == r.losses.end() ? LinkLoss::none : found->second;
}

bool link_lost(libusb_device_handle* handle) { return link_loss(handle) != LinkLoss::none; }

void mark_link_lost(libusb_device_handle* handle, LinkLoss loss) {
    // A stored none would block a real loss later, because try_emplace leaves an existing entry
    // alone.
    if (loss == LinkLoss::none) {
        return;
    }
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.losses.try_emplace(handle, loss);
}

void forgive_no_answer(libusb_device_handle* handle) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (const auto found = r.losses.find(handle); found != r.losses.end() && found->second == LinkLoss::no_answer) {
        r.losses.erase(found);
    }
}

void forget_link(libusb_device_handle* handle) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.losses.erase(handle);
}

const char* describe(LinkLoss loss) {
    switch (loss) {
    case LinkLoss::none: return "the board is connected";
    case LinkLoss::unplugged: return "the board was unplugged or reset";
    case LinkLoss::no_answer: return "the board stopped answering";
    case LinkLoss::flash_busy: return "the flash stayed busy";
    }
    return "the board was lost";
}

}  // namespace usb
