// Fault sweeps: each operation of the command line is run against the virtual board once
// per transfer position k, with transfer k failing in one way (stall, I/O error, short
// transfer, damaged data, the board gone from k on, or no answer at all). Every run must
// end in time with status 0 or 1, leave every byte outside its target as it was, and give
// status 0 only when the board ended exactly as intended.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/fault_sweeps/board_bench.h"
#include "testing/fault_sweeps/run_checks.h"
#include "testing/fault_sweeps/sweep_operations.h"

namespace fault_sweeps {
namespace {

using ::testing::IsEmpty;

enum class Fault { stall, io_error, short_transfer, corrupt, gone, no_answer };

const char* name_of(Fault fault) {
    switch (fault) {
    case Fault::stall: return "Stall";
    case Fault::io_error: return "IoError";
    case Fault::short_transfer: return "Short";
    case Fault::corrupt: return "Corrupt";
    case Fault::gone: return "GoneFromHereOn";
    case Fault::no_answer: return "NoAnswer";
    }
    return "?";
}

// Runs sharing the machine's two cores: most of a run is spent waiting on the bus.
constexpr int kRunsAtOnce = 2;

// A short transfer moves a few bytes of a long data stage, half of a short one.
int short_length(const Transfer& transfer) { return transfer.length > 8 ? 4 : transfer.length / 2; }

std::vector<std::string> fault_options(Fault fault, int position, const Transfer& transfer) {
    const std::string nth = "nth=" + std::to_string(position);
    switch (fault) {
    case Fault::stall: return {"--fault", nth + ",kind=stall"};
    case Fault::io_error: return {"--fault", nth + ",kind=io"};
    case Fault::short_transfer:
        return {"--fault", nth + ",kind=short,length=" + std::to_string(short_length(transfer))};
    case Fault::corrupt: return {"--fault", nth + ",kind=corrupt"};
    case Fault::gone: return {"--gone-after", std::to_string(position - 1)};
    case Fault::no_answer: return {"--fault", nth + ",kind=timeout"};
    }
    return {};
}

// A request that gets no answer ends at its time limit, shortened for the sweep through
// the environment. A run must end within twice that limit and 5 s (times the build's
// slowness: the sanitizers make the work before the fault several times slower).
constexpr std::chrono::milliseconds kRequestLimit{300};
constexpr std::chrono::milliseconds kRunLimit = std::chrono::seconds(30);

std::chrono::milliseconds run_limit(Fault fault) {
    if (fault != Fault::no_answer) {
        return kRunLimit;
    }
    return 2 * kRequestLimit + std::chrono::seconds(5) * LUMORA_TEST_TIME_SCALE;
}

std::vector<std::string> launcher_for(Fault fault) {
    if (fault != Fault::no_answer) {
        return {};
    }
    return {"env", "LUMORA_USB_TIMEOUT_MS=" + std::to_string(kRequestLimit.count())};
}

// The transcript must show the fault where it was put, or the run proved nothing.
std::string missed_fault(Fault fault, int position, const Transfer& clean, const UpdaterRun& run) {
    if (static_cast<int>(run.transcript.size()) < position) {
        return "the run stopped before transfer " + std::to_string(position);
    }
    const Transfer& hit = run.transcript[static_cast<std::size_t>(position) - 1];
    const bool shows = [&] {
        switch (fault) {
        case Fault::stall: return hit.result == -32;
        case Fault::io_error: return hit.result == -5;
        case Fault::gone: return hit.result == -19;
        case Fault::no_answer: return hit.result == -110;
        case Fault::short_transfer: return hit.result == std::min(short_length(clean), clean.length);
        case Fault::corrupt: return !hit.is_in() || hit.data != clean.data;
        }
        return false;
    }();
    return shows ? std::string() : "the fault did not show at transfer " + std::to_string(position);
}

std::vector<int> spread(int first, int last, int count) {
    std::vector<int> positions;
    for (int i = 1; i <= count && last >= first; ++i) {
        positions.push_back(first + (last - first) * i / (count + 1));
    }
    return positions;
}

// Positions 1..N, or a sample of them for long runs; damaged data only where the
// operation could notice it.
std::vector<int> swept_positions(const Operation& operation, Fault fault, const std::vector<Transfer>& clean) {
    const int count = static_cast<int>(clean.size());
    std::vector<int> candidates;
    const int budget = operation.head + operation.tail + operation.middle;
    if (budget == 0 || count <= budget) {
        for (int k = 1; k <= count; ++k) {
            candidates.push_back(k);
        }
    } else {
        for (int k = 1; k <= operation.head; ++k) {
            candidates.push_back(k);
        }
        for (int k : spread(operation.head + 1, count - operation.tail, operation.middle)) {
            candidates.push_back(k);
        }
        for (int k = count - operation.tail + 1; k <= count; ++k) {
            candidates.push_back(k);
        }
    }
    // Every kind of request is hit at least once, even where the sample thins out.
    std::set<std::tuple<int, int, int>> kinds;
    for (int k = 1; k <= count; ++k) {
        const Transfer& transfer = clean[static_cast<std::size_t>(k) - 1];
        if (kinds.insert({transfer.request_type, transfer.request, transfer.value}).second) {
            candidates.push_back(k);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<int> positions;
    for (int k : candidates) {
        const Transfer& transfer = clean[static_cast<std::size_t>(k) - 1];
        const bool noticeable =
            fault != Fault::corrupt ||
            (transfer.is_in() ? transfer.request != operation.reported_answer_request : operation.stores_are_read_back);
        if (noticeable && (positions.empty() || positions.back() != k)) {
            positions.push_back(k);
        }
    }
    return positions;
}

std::string describe(const Transfer& transfer) {
    char text[64];
    std::snprintf(text, sizeof text, "%02x %02x %04x %04x %d", transfer.request_type, transfer.request,
                  transfer.value, transfer.index, transfer.length);
    return text;
}

template <typename Job>
std::vector<std::vector<std::string>> run_all(std::size_t count, Job job) {
    std::vector<std::vector<std::string>> results(count);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kRunsAtOnce; ++i) {
        workers.emplace_back([&] {
            for (std::size_t n = next++; n < count; n = next++) {
                results[n] = job(n);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return results;
}

struct SweepCase {
    OperationId operation;
    Fault fault;
};

void PrintTo(const SweepCase& sweep, std::ostream* out) { *out << name_of(sweep.operation) << ", " << name_of(sweep.fault); }

std::string case_name(const ::testing::TestParamInfo<SweepCase>& info) {
    return std::string(name_of(info.param.operation)) + "_" + name_of(info.param.fault);
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryRunEndsTruthfullyAndTouchesOnlyItsTarget) {
    const Operation operation = make_operation(GetParam().operation);
    const Fault fault = GetParam().fault;
    const BoardBench bench(operation.before);
    const std::vector<std::string> arguments = resolved_arguments(operation, bench);

    const UpdaterRun clean = bench.run(operation.board_options, arguments);
    ASSERT_EQ(clean.process.exit_status, 0) << clean.process.err;
    ASSERT_THAT(broken_promises(operation, clean), IsEmpty()) << "without any fault";
    const std::vector<int> positions = swept_positions(operation, fault, clean.transcript);
    ASSERT_FALSE(positions.empty());

    const auto results = run_all(positions.size(), [&](std::size_t n) {
        const int k = positions[n];
        const Transfer& target = clean.transcript[static_cast<std::size_t>(k) - 1];
        std::vector<std::string> options = operation.board_options;
        const std::vector<std::string> faulty = fault_options(fault, k, target);
        options.insert(options.end(), faulty.begin(), faulty.end());
        const UpdaterRun run =
            bench.run(options, arguments, run_limit(fault), launcher_for(fault));
        std::vector<std::string> broken = broken_promises(operation, run);
        if (const std::string missed = missed_fault(fault, k, target, run); !missed.empty()) {
            broken.push_back(missed);
        }
        return broken;
    });

    for (std::size_t n = 0; n < positions.size(); ++n) {
        const int k = positions[n];
        for (const std::string& broken : results[n]) {
            ADD_FAILURE() << operation.name << ", " << name_of(fault) << " at transfer " << k << " of "
                          << clean.transcript.size() << " (" << describe(clean.transcript[k - 1]) << "): " << broken;
        }
    }
    std::cout << operation.name << ", " << name_of(fault) << ": " << positions.size() << " fault runs over "
              << clean.transcript.size() << " transfers\n";
}

std::vector<SweepCase> all_cases() {
    const OperationId operations[] = {OperationId::fpga_flash,         OperationId::firmware_flash,
                                      OperationId::serial_to_flash_record, OperationId::serial_to_eeprom,
                                      OperationId::serial_from_eeprom,     OperationId::serial_from_flash_record,
                                      OperationId::ram_load};
    const Fault faults[] = {Fault::stall, Fault::io_error, Fault::short_transfer, Fault::corrupt, Fault::gone,
                            Fault::no_answer};
    std::vector<SweepCase> cases;
    for (OperationId operation : operations) {
        for (Fault fault : faults) {
            // The RAM load reads nothing back, so damaged data has nowhere to show.
            if (operation == OperationId::ram_load && fault == Fault::corrupt) {
                continue;
            }
            cases.push_back({operation, fault});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace fault_sweeps
