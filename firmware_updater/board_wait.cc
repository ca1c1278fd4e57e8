#include "firmware_updater/board_wait.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iomanip>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware_updater/front_end_log.h"
#include "usb/port_path.h"
#include "usb/stop_request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds poll_interval(100);
// A hub announces the boards behind it hundreds of milliseconds apart, and
// boards are plugged in by hand: the set of boards is whole once it stayed
// the same this long.
constexpr std::chrono::milliseconds settle_time(1500);

using DeviceTest = std::function<bool(std::span<libusb_device* const>)>;

// Looks at the device list until `found` says yes, the deadline passes, the
// list cannot be had or a stop is asked; true when found.
bool poll_devices(libusb_context* context, Clock::time_point deadline, const DeviceTest& found) {
    while (!usb::stop_requested()) {
        const auto list = get_device_list(context);
        if (!list) {
            return false;
        }
        if (found(list->devices)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(poll_interval, deadline - Clock::now()));
    }
    return false;
}

bool is_candidate(libusb_device* device, const UpdaterOptions& options) {
    return supported_name(device) && (!options.port_path || is_at_port(device, *options.port_path));
}

// "at USB port 1-1", "" without a port.
std::string where(const std::optional<usb::PortPath>& port) {
    return port ? " at USB port " + usb::format_port_path(*port) : "";
}

// "1.3 s"
std::string seconds_text(Clock::duration time) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << std::chrono::duration<double>(time).count() << " s";
    return text.str();
}

struct ReturnedBoard {
    std::string name;
    usb::PortPath port;  // where it is now: the board's speed may have put it on the other bus
};

bool still_there(std::span<libusb_device* const> devices, const DeviceAddress& board) {
    return std::any_of(devices.begin(), devices.end(),
                       [&board](libusb_device* device) { return address_of(device) == board; });
}

// The supported device at the physical port of `port` other than the one that
// left: the board after it re-enumerated.
std::optional<ReturnedBoard> returned_board(std::span<libusb_device* const> devices, const usb::PortPath& port,
                                            const DeviceAddress& gone) {
    for (libusb_device* device : devices) {
        const auto name = supported_name(device);
        if (name && is_at_port(device, port) && address_of(device) != gone) {
            return ReturnedBoard{*name, port_path_of(device)};
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Once options.wait_seconds is up at `deadline`: whether a candidate is there,
// at once or within the wait; one Info line says what it waits for.
bool wait_for_first(libusb_context* context, const UpdaterOptions& options, Clock::time_point deadline) {
    const DeviceTest any_candidate = [&options](std::span<libusb_device* const> devices) {
        return std::any_of(devices.begin(), devices.end(),
                           [&options](libusb_device* device) { return is_candidate(device, options); });
    };
    if (poll_devices(context, Clock::now(), any_candidate)) {
        return true;
    }
    UPDATER_LOG(Info) << Lumora::noSeparator << "Waiting up to " << options.wait_seconds << " s for a board"
                      << where(options.port_path);
    return poll_devices(context, deadline, any_candidate);
}

}  // namespace

void wait_for_candidates(libusb_context* context, const UpdaterOptions& options) {
    if (options.wait_seconds <= 0) {
        return;
    }
    if (!wait_for_first(context, options, Clock::now() + std::chrono::seconds(options.wait_seconds))) {
        return;
    }
    std::this_thread::sleep_for(poll_interval);
}

void wait_for_every_board(libusb_context* context, const UpdaterOptions& options) {
    if (options.wait_seconds <= 0) {
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(options.wait_seconds);
    if (!wait_for_first(context, options, deadline)) {
        return;
    }
    std::vector<SupportedBoard> seen;
    auto unchanged_since = Clock::now();
    poll_devices(context, deadline, [&](std::span<libusb_device* const> devices) {
        std::vector<SupportedBoard> boards = supported_boards(devices);
        if (!std::equal(boards.begin(), boards.end(), seen.begin(), seen.end(),
                        [](const SupportedBoard& a, const SupportedBoard& b) { return a.port == b.port; })) {
            seen = std::move(boards);
            unchanged_since = Clock::now();
        }
        return Clock::now() - unchanged_since >= settle_time;
    });
}

int confirm_board_came_back(const UpdaterOptions& options, DeviceSelection& selection) {
    const auto started = Clock::now();
    libusb_device* device = libusb_get_device(selection.handle);
    const usb::PortPath port = port_path_of(device);
    const DeviceAddress gone = address_of(device);
    let_go(selection);

    UPDATER_LOG(Info) << Lumora::noSeparator << "Waiting up to " << options.wait_seconds
                      << " s for the board to come back" << where(port);
    std::optional<ReturnedBoard> board;
    bool left = false;
    poll_devices(selection.context.get(), started + std::chrono::seconds(options.wait_seconds),
                 [&](std::span<libusb_device* const> devices) {
                     left = left || !still_there(devices, gone);
                     board = returned_board(devices, port, gone);
                     return board.has_value();
                 });
    if (usb::stop_requested()) {
        if (selection.one_of_several) {
            // The summary's row says why this board stopped; alone, the stop line ends the run.
            UPDATER_LOG(Error) << Lumora::noSeparator << "Stopped by " << usb::signal_name(usb::stop_signal())
                               << " while waiting for the board to come back" << where(port)
                               << ": the image is loaded and its start was requested";
        }
        return usb::stop_exit_status();
    }
    if (!board && !left) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "The board never left the bus" << where(port) << " in "
                           << options.wait_seconds
                           << " s: the image did not start, the controller still runs its boot loader";
        return 1;
    }
    if (!board) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "The board did not come back" << where(port) << " within "
                           << options.wait_seconds << " s";
        return 1;
    }
    const std::string came_back = "The board came back" + where(board->port) + " as " + board->name + " after " +
                                  seconds_text(Clock::now() - started);
    if (board->name == "CYBOOT") {
        UPDATER_LOG(Error) << came_back + ": the image did not start, the controller still runs its boot loader";
        return 1;
    }
    UPDATER_LOG(Info) << came_back;
    return 0;
}
