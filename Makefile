# `make run ARGS='…'` and `make test` are the two entry points; both install
# what is missing first. `make run` builds the program alone; `make test`
# also builds the tests and the tools they drive. SANITIZE=1 builds with
# AddressSanitizer and UndefinedBehaviorSanitizer (CI does); SANITIZE=thread
# with ThreadSanitizer, in a build directory of its own, where `make test`
# runs only what runs threads (the agent's tests and the end-to-end tests
# that start agents). Warnings are errors here, unlike in a plain configure.
#
# SANITIZE=1 builds with clang, which compiles this code under those two
# sanitizers in half the time g++ takes; every other build is g++'s. A build
# with the tests compiles the files of each source folder as one unit
# (CMAKE_UNITY_BUILD), which takes a third of the time. `make run` (and
# `make build`, which only builds) compiles the program file by file, as a
# packager does, in a directory of its own (build-run, or build-asan-run and
# build-tsan-run under the sanitizers), so that a test build never hands it
# its unity objects.
SANITIZE ?= 0
BUILD_TYPE ?= RelWithDebInfo
# OFF leaves debug information out of a build that is only compiled, never
# run or debugged: CI's file-by-file build of the program.
DEBUG_INFO ?= ON
CLANG = -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16
DEPS = build
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
BUILD_TYPE := Debug
DEPS = clang
COMPILER = $(CLANG)
else ifeq ($(SANITIZE),thread)
BUILD ?= build-tsan
else
BUILD ?= build
endif
RUN_BUILD ?= $(BUILD)-run
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
CONFIGURE = cmake -S . -G Ninja -DNIMBREL_WERROR=ON

ifeq ($(SANITIZE),thread)
# The other test programs are single-threaded and run under the sanitizers
# of SANITIZE=1, so they are neither built nor run a second time here.
TEST_TARGETS = nimbrelctl nimbrelctl_agent_tests peer_tool mdns_tool agent_tool
TEST_SELECT = -L '^(nimbrelctl-agent|agent-e2e)$$'
TEST_ENV = TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1"
TEST_TIMEOUT = 600
else
TEST_TARGETS = all
TEST_SELECT =
TEST_ENV =
TEST_TIMEOUT = 300
endif

.PHONY: deps configure build run test tests-built fuzz fuzzers-built bench benchmarks layering clean

deps:
	@scripts/install-deps $(DEPS)

# Configures the build directory $(1) unless it already is.
configured = test -f $(1)/build.ninja || \
  $(CONFIGURE) -B $(1) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNIMBREL_SANITIZE=$(SANITIZE) \
  -DNIMBREL_DEBUG_INFO=$(DEBUG_INFO) $(COMPILER) >/dev/null

configure: deps
	@$(call configured,$(BUILD))

build: deps
	@$(call configured,$(RUN_BUILD))
	@cmake --build $(RUN_BUILD) -j $(JOBS) --target nimbrelctl -- --quiet

run: build
	@./$(RUN_BUILD)/nimbrelctl $(ARGS)

# Configures again only when this build directory was made without tests.
tests-built: configure
	@scripts/install-deps test
	@grep -q '^BUILD_TESTING:BOOL=ON' $(BUILD)/CMakeCache.txt || \
	  $(CONFIGURE) -B $(BUILD) -DBUILD_TESTING=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(TEST_TARGETS) -- --quiet

test: tests-built
	$(TEST_ENV) ctest --test-dir $(BUILD) -j $(JOBS) $(TEST_SELECT) --output-on-failure --timeout $(TEST_TIMEOUT)

layering:
	@scripts/check-layering

# The program and the benchmarks as a release is built (-O3 brings warnings
# of its own), without running anything.
benchmarks:
	@scripts/install-deps bench
	@test -f $(BENCH_BUILD)/build.ninja && grep -q '^NIMBREL_BENCHMARKS:BOOL=ON' $(BENCH_BUILD)/CMakeCache.txt || \
	  $(CONFIGURE) -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BENCHMARKS=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target nimbrelctl benchmarks -- --quiet

# The polled-peers and relay-burst benchmarks run agents in network
# namespaces of their own: as root only, and each says so when it skips
# (exit 77).
bench: benchmarks
	@for b in $(BENCH_BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	@NIMBRELCTL=$(BENCH_BUILD)/nimbrelctl bench/startup.sh
	@echo "== bench/idle_polled_peers.py"
	@NIMBRELCTL=$(BENCH_BUILD)/nimbrelctl NIMBREL_BUILD_DIR=$(BENCH_BUILD) /usr/bin/python3 bench/idle_polled_peers.py || \
	  test $$? -eq 77
	@echo "== bench/relay_burst.py"
	@NIMBRELCTL=$(BENCH_BUILD)/nimbrelctl NIMBREL_BUILD_DIR=$(BENCH_BUILD) /usr/bin/python3 bench/relay_burst.py || \
	  test $$? -eq 77

# libFuzzer targets need clang; each runs for at most FUZZ_SECONDS.
fuzzers-built:
	@scripts/install-deps clang
	@test -f $(FUZZ_BUILD)/build.ninja || \
	  $(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_FUZZ=ON -DCMAKE_UNITY_BUILD=ON $(CLANG) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers -- --quiet

fuzz: fuzzers-built
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-run build-asan-run build-tsan-run build-fuzz build-bench build-release
