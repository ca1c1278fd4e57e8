/*
 * Serves boards at several USB ports at once: each port has a thread that polls the bus, hands a
 * newly seen board to serve_visit and turns the result into a log line, a row and counts. The main
 * thread starts those threads, looks for further ports when none were named, and waits for a stop
 * signal or a used-up ledger. Either one ends the loops between visits, so a visit in progress
 * still returns its result. A port's counts belong to its thread until serve() has joined it;
 * summary() reads them without a lock and so has to come after.
 */
#include "firmware_updater/station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "firmware_updater/device_selection.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/operation_progress.h"
#include "firmware_updater/run_report.h"
#include "firmware_updater/station_visit.h"
#include "log/progress_rows.h"
#include "sdk_base/thread_log.h"
#include "usb/stop_request.h"

namespace {

// As --wait looks at the bus: a board is seen soon after the kernel announces it.
constexpr std::chrono::milliseconds poll_interval(100);

// One port of the station and what its boards came to.
struct PortTally {
    std::string name;
    usb::PortPath port;
    Lumora::ProgressRow row;
    unsigned long done = 0;
    unsigned long failed = 0;
    unsigned long plug_in_again = 0;
    std::optional<VisitResult> stopped;  // the board a stop caught mid-way
};

// The supported devices at the physical port `port` names.
std::vector<DeviceAddress> boards_at(std::span<libusb_device* const> devices, const usb::PortPath& port) {
    std::vector<DeviceAddress> here;
    for (libusb_device* device : devices) {
        if (supported_name(device) && is_at_port(device, port)) {
            here.push_back(address_of(device));
        }
    }
    return here;
}

bool contains(const std::vector<DeviceAddress>& addresses, const DeviceAddress& address) {
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// "1 board done", "2 boards done"
std::string boards_text(unsigned long count, const char* what) {
    return std::to_string(count) + (count == 1 ? " board " : " boards ") + what;
}

// With 2 done, 1 failed and 1 to plug in again, port 2-1.1 reads "2-1.1  2 boards done, 1 failed,
// 1 to plug in again"; the last count is left out when it is zero.
std::string port_summary(const PortTally& tally) {
    std::string line = tally.name + "  " + boards_text(tally.done, "done") + ", " + std::to_string(tally.failed) +
                       " failed";
    if (tally.plug_in_again > 0) {
        line += ", " + std::to_string(tally.plug_in_again) + " to plug in again";
    }
    if (tally.stopped) {
        line += "; " + tally.stopped->board_now + " stopped mid-way: " +
                (tally.stopped->reason.empty() ? std::string("stopped by ") + usb::signal_name(usb::stop_signal())
                                               : tally.stopped->reason);
    }
    return line;
}

class Station {
public:
    Station(const UpdaterOptions& options, const StationInputs& inputs) : options_(options), inputs_(inputs) {
        if (shows_live_progress(options)) {
            rows_.emplace(std::vector<std::string>{}, std::chrono::steady_clock::now, Lumora::standardErrorColumns);
        }
    }

    // Serves the ports of --port, or each port a board turns up at, until the run ends.
    bool serve();
    int summary();

private:
    bool ending() const { return usb::stop_requested() || used_up_; }
    void add_port(const usb::PortPath& port, std::string name);
    bool is_served(libusb_device* device) const;
    void watch_for_new_ports(libusb_context* context);
    void serve_port(PortTally& tally);
    void report(PortTally& tally, const VisitResult& visit);
    void show(const PortTally& tally, const std::string& text) const;

    const UpdaterOptions& options_;
    const StationInputs& inputs_;
    // Set by the port whose visit finds the ledger used up and read by the other threads, hence
    // atomic. Nothing sets it back.
    std::atomic<bool> used_up_ = false;
    std::optional<Lumora::ProgressRows> rows_;
    // A list, because add_port appends while earlier threads run with references to their entries;
    // a vector could move them.
    std::list<PortTally> ports_;  // each port's thread holds its own entry
    // Declared last so that it is destroyed first: the joins finish while ports_ and rows_, which
    // the threads use, still exist.
    std::vector<std::jthread> threads_;
};

void Station::show(const PortTally& tally, const std::string& text) const {
    if (tally.row.rows != nullptr) {
        tally.row.rows->show(tally.row.index, text);
    }
}

void Station::add_port(const usb::PortPath& port, std::string name) {
    PortTally& tally = ports_.emplace_back();
    tally.port = port;
    tally.name = std::move(name);
    if (rows_) {
        tally.row = {&*rows_, rows_->add(tally.name)};
        show(tally, "waiting for a board");
    }
    // Started last, once the entry the thread reads is filled in. The capture refers to the list
    // entry itself, so it stays valid after this function returns.
    threads_.emplace_back([this, &tally] { serve_port(tally); });
}

bool Station::is_served(libusb_device* device) const {
    return std::any_of(ports_.begin(), ports_.end(),
                       [device](const PortTally& tally) { return is_at_port(device, tally.port); });
}

void Station::watch_for_new_ports(libusb_context* context) {
    const auto list = get_device_list(context);
    if (!list) {
        return;
    }
    for (libusb_device* device : list->devices) {
        // add_port enters the port at once, so a second device at it in the same list finds it
        // served. The entry stays when the board leaves.
        if (supported_name(device) && !is_served(device)) {
            const usb::PortPath port = port_path_of(device);
            add_port(port, usb::format_port_path(port));
        }
    }
}

// Every visit ends here, once, as a plain value: the port's row and line,
// its counts, and whatever else a run keeps of its boards.
void Station::report(PortTally& tally, const VisitResult& visit) {
    const std::string text = (visit.board_now.empty() ? "board" : visit.board_now) + ": " + operator_instruction(visit);
    switch (visit.end) {
    case VisitResult::End::done:
        ++tally.done;
        UPDATER_LOG(Info) << Lumora::noSeparator << text;
        break;
    // Counted apart from done, since the same board is to come back for another visit: one
    // flashed, powered again and then finished adds 1 here and 1 to done.
    case VisitResult::End::plug_in_again:
        ++tally.plug_in_again;
        UPDATER_LOG(Info) << Lumora::noSeparator << text;
        break;
    case VisitResult::End::failed:
        ++tally.failed;
        UPDATER_LOG(Error) << Lumora::noSeparator << text;
        break;
    case VisitResult::End::stopped:
        // Counts as neither done nor failed; the whole result is kept for port_summary to say
        // where the board was caught.
        tally.stopped = visit;
        UPDATER_LOG(Error) << Lumora::noSeparator << text;
        break;
    }
    // The row last: an operator who acts on it finds the line above it written.
    show(tally, text);
    if (visit.record && run_report() != nullptr) {
        run_report()->publish_board(*visit.record);
    }
    // Checked whatever the visit's end: one port meeting the end of the ledger ends the station
    // for all ports at their next ending() check.
    if (visit.ledger_used_up) {
        used_up_ = true;
    }
}

// A board is served once it appears: one that has been (failed ones too)
// only once it left and another came.
void Station::serve_port(PortTally& tally) {
    const Lumora::ThreadLog log(tally.name + ": ");
    DeviceSelection selection;
    selection.context = init_usb();
    if (!selection.context) {
        return;
    }
    selection.one_of_several = true;
    selection.progress_row = tally.row;
    std::vector<DeviceAddress> served;
    bool waiting = false;
    while (!ending()) {
        const auto list = get_device_list(selection.context.get());
        if (!list) {
            return;
        }
        const std::vector<DeviceAddress> here = boards_at(list->devices, tally.port);
        // Forgetting the boards that left lets the port go on. With A served and still there,
        // served is {A} and nothing is new; with A out, served is empty, and the next board to
        // appear gets its visit even if it has A's address.
        std::erase_if(served, [&here](const DeviceAddress& address) { return !contains(here, address); });
        const bool new_board = std::any_of(here.begin(), here.end(),
                                           [&served](const DeviceAddress& address) { return !contains(served, address); });
        if (!new_board) {
            // Said once per wait. A served board that is still plugged in leaves the port silent,
            // so its row keeps telling the operator what to do with it.
            if (here.empty() && !waiting) {
                UPDATER_LOG(Info) << "Waiting for a board";
                show(tally, "waiting for a board");
            }
            waiting = waiting || here.empty();
            std::this_thread::sleep_for(poll_interval);
            continue;
        }
        waiting = false;
        const VisitResult visit = serve_visit(options_, inputs_, tally.name, tally.port, selection);
        report(tally, visit);
        if (visit.end == VisitResult::End::stopped) {
            return;
        }
        // The bus is read again because a board can come back under another address during its
        // visit, as from boot loader to flash programmer; judged by the list from before, it would
        // look new and be served twice.
        if (const auto now = get_device_list(selection.context.get())) {
            served = boards_at(now->devices, tally.port);
        }
    }
}

bool Station::serve() {
    // Only a station that finds its ports itself looks at the bus from here.
    UsbContext context;
    if (options_.port_paths.empty()) {
        context = init_usb();
        if (!context) {
            return false;
        }
    }
    std::string ports;
    for (const std::string& port : options_.ports) {
        ports += (ports.empty() ? "" : ", ") + port;
    }
    UPDATER_LOG(Info) << Lumora::noSeparator << "Station serving "
                      << (ports.empty()                 ? std::string("every USB port")
                          : options_.ports.size() == 1 ? "USB port " + ports
                                                        : "USB ports " + ports)
                      << " until stopped";
    // The two vectors run in parallel: ports[i] is the text for port_paths[i].
    for (std::size_t i = 0; i < options_.port_paths.size(); ++i) {
        add_port(options_.port_paths[i], options_.ports[i]);
    }
    while (!ending()) {
        if (options_.port_paths.empty()) {
            watch_for_new_ports(context.get());
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // A stop takes precedence if both have happened. Without one, the loop can only have ended
    // through used_up_.
    if (usb::stop_requested()) {
        UPDATER_LOG(Info) << Lumora::noSeparator << "Stopping on " << usb::signal_name(usb::stop_signal())
                          << ": no new board is served, the boards in progress end where their flash is whole";
    } else {
        note_failure(FailureClass::input);
        UPDATER_LOG(Error) << Lumora::noSeparator << "Stopping: the serial number ledger " << *options_.serial_ledger
                           << " is used up; no new board is served";
    }
    // This waits for the visits in progress, and has to precede the reset of rows_, which the
    // threads draw on through the pointer in their tallies.
    threads_.clear();  // joins them
    rows_.reset();     // the summary goes below the rows' last state
    return true;
}

int Station::summary() {
    ports_.sort([](const PortTally& a, const PortTally& b) { return a.port < b.port; });
    unsigned long done = 0;
    unsigned long failed = 0;
    for (const PortTally& tally : ports_) {
        done += tally.done;
        failed += tally.failed;
        // At Error level, a port with trouble is still named when a quiet run drops the Info
        // lines.
        if (tally.failed > 0 || tally.stopped) {
            UPDATER_LOG(Error) << Lumora::noSeparator << port_summary(tally);
        } else {
            UPDATER_LOG(Info) << Lumora::noSeparator << port_summary(tally);
        }
    }
    UPDATER_LOG(Info) << Lumora::noSeparator << boards_text(done, "done") << ", " << failed << " failed at "
                      << ports_.size() << (ports_.size() == 1 ? " port" : " ports");
    // Failed boards do not change the status: SIGTERM, signal 15, gives 128 + 15 = 143, and a
    // station ended by its ledger alone gives 1.
    return usb::stop_requested() ? usb::stop_exit_status() : 1;
}

}  // namespace

int run_station(const UpdaterOptions& options, const StationInputs& inputs) {
    // Before the first board: a signal from here on stops the station as a stop does.
    const usb::StopOnSignals stop_on_signals;
    Station station(options, inputs);
    if (!station.serve()) {
        return 1;
    }
    const int status = station.summary();
    note_board_end(nullptr);  // the run's record keeps that a stop ended it
    return status;
}
