# The project's interface: `make`, `make test`, `make demo`.
# CMake's makefiles call make again; their "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Ninja (package ninja-build) starts each step as soon as its inputs are
# ready and finds a built tree up to date at once. A folder configured
# before keeps the generator it has.
generator_for = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

.PHONY: all deps configure build test demo clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(call generator_for,$(BUILD_DIR)) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# A test of the plain build spends about half its time waiting (on the
# emulated board's socket, a process starting, a time limit set short): two
# tests a core keep the cores busy (on two cores, 61 s for the suite against
# 95 s one a core).
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# Builds only what the demo runs, its compiler output kept in a log that is
# shown when the build fails.
DEMO_TARGETS := lumora_cx3_updater lumora-virtual-board make_demo_inputs

demo: configure
	@echo "Building the updater, the virtual board and the demo inputs (log: $(BUILD_DIR)/demo-build.log)"
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS) > $(BUILD_DIR)/demo-build.log 2>&1 || \
	    { cat $(BUILD_DIR)/demo-build.log; exit 1; }
	@./scripts/demo.sh $(BUILD_DIR)

# The updater's flashing against a bare libusb loop on the same emulated board,
# and at the flash chip's own speed, plainly and with --skip-unchanged.
.PHONY: bench
bench: build
	@./scripts/bench.sh $(BUILD_DIR)

# A factory line on the flash's typical times: --station against --all in rounds on
# the same blank boards, 4 and 8 ports, 5 boards a port, 5 s per operator action
# (several minutes); BENCH_QUICK=1: 0.5 s and 2 boards a port, to see that it runs.
.PHONY: bench-station
bench-station: build
	@./scripts/bench_station.sh $(if $(BENCH_QUICK),--quick) $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

# Debian packages, built the way Debian builds them (debian/: debhelper, the
# compiler and linker flags of dpkg-buildflags) from a copy of the tree in
# their own folder, which keeps the build's files out of the tree:
# lumora-cx3-updater (the updater, its udev rule and manual page),
# lumora-virtual-board, liblumora-flash-dev. The build's output goes to a log,
# shown when it fails.
PACKAGE_DIR ?= build-package

.PHONY: package package-check

package: deps
	@rm -rf $(PACKAGE_DIR)/source $(PACKAGE_DIR)/*.deb && mkdir -p $(PACKAGE_DIR)/source
	@tar -c --exclude='./build*' --exclude=./.git --exclude='./$(PACKAGE_DIR)' . | tar -x -C $(PACKAGE_DIR)/source
	@echo "Building the Debian packages (log: $(PACKAGE_DIR)/package-build.log)"
	@cd $(PACKAGE_DIR)/source && dpkg-buildpackage -b --no-sign -j$(JOBS) > ../package-build.log 2>&1 || \
	    { cat ../package-build.log; exit 1; }
	@ls $(PACKAGE_DIR)/*.deb

# Runs lintian on the packages, installs them with apt-get, checks them as an
# operator and a developer would use them, and leaves installed only what was
# installed before.
package-check: package
	@./packaging/check-packages.sh $(PACKAGE_DIR)

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# in its own build folder; any report fails the test that made it. Instrumented
# code runs a few times slower: each test's time limit is three times as long.
# Whether each public header compiles on its own is the plain build's check:
# it is not built again here.
SANITIZE_DIR ?= build-sanitize
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# g++ warns of "maybe uninitialized" members inside the standard library once
# the sanitizers instrument it; the plain build keeps that warning.
SANITIZE_CXX_FLAGS := $(SANITIZE_FLAGS) -Wno-maybe-uninitialized
# The test programs' own code, compiled without optimisation, leaves out
# UBSan's null and alignment checks: see cmake/LumoraTest.cmake.
SANITIZE_TEST_CODE_FLAGS := -fno-sanitize=null,alignment
# umockdev-wrapper preloads its library ahead of the ASan runtime, for the
# emulated tests and for their discovery while building.
SANITIZE_ENV := ASAN_OPTIONS=verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1

# Much of an instrumented test's time is spent waiting (on the emulated board's
# socket, on the flash poller's first pause): one test more than the cores
# keeps them busy (352 s against 387 s for the suite on two cores).
SANITIZE_TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))

.PHONY: sanitize

sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) $(call generator_for,$(SANITIZE_DIR)) -DLUMORA_TEST_TIMEOUT_SCALE=3 "-DCMAKE_CXX_FLAGS=$(SANITIZE_CXX_FLAGS)" \
	    "-DLUMORA_TEST_CODE_SANITIZER_OPTIONS=$(SANITIZE_TEST_CODE_FLAGS)" -DLUMORA_VERIFY_HEADER_SETS=OFF \
	    "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE_FLAGS)" \
	    $(CMAKE_FLAGS) >/dev/null
	@$(SANITIZE_ENV) cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(SANITIZE_TEST_JOBS)

# The --all and --station runs, several boards each served on a thread of its own, under
# ThreadSanitizer in a build folder of their own: only the updater, the
# virtual board and the test programs of those runs are built. A report ends
# the program that made it with status 66, which fails the test. The virtual
# board is built without the instrumentation, and what its libraries' calls
# still report is suppressed (testing/tsan-suppressions.txt says why). The
# updater runs several times slower: each test's time limit is five times as long.
TSAN_DIR ?= build-tsan
TSAN_FLAGS := -fsanitize=thread -fno-omit-frame-pointer
TSAN_TARGETS := lumora_cx3_updater lumora-virtual-board several_boards_test station_test
TSAN_TESTS := '(several_boards_test\..*AllBoards|station_test\.)'
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$(CURDIR)/testing/tsan-suppressions.txt

.PHONY: tsan

tsan: deps
	@cmake -S . -B $(TSAN_DIR) $(call generator_for,$(TSAN_DIR)) -DLUMORA_TEST_TIMEOUT_SCALE=5 "-DCMAKE_CXX_FLAGS=$(TSAN_FLAGS)" \
	    -DLUMORA_VIRTUAL_BOARD_SANITIZER_OPTIONS=-fno-sanitize=thread \
	    "-DCMAKE_EXE_LINKER_FLAGS=$(TSAN_FLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(TSAN_FLAGS)" $(CMAKE_FLAGS) >/dev/null
	@$(TSAN_ENV) cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R $(TSAN_TESTS)

# libFuzzer targets (clang++), each run for FUZZ_SECONDS from its seed corpus
# in testing/fuzz/corpus/; a failing input is left in build-fuzz/fuzz-artifacts/.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: fuzz

fuzz: deps
	@./scripts/install-deps.sh scripts/debian-packages-fuzz.txt
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DLUMORA_BUILD_FUZZERS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
	@./testing/fuzz/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)
