# `make run ARGS='…'` and `make test` are the two entry points; both install
# what is missing first. SANITIZE=1 builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (CI does); SANITIZE=thread with
# ThreadSanitizer, in a build directory of its own.
SANITIZE ?= 0
BUILD_TYPE ?= RelWithDebInfo
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
BUILD_TYPE := Debug
else ifeq ($(SANITIZE),thread)
BUILD ?= build-tsan
else
BUILD ?= build
endif
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
FUZZ_BUILD ?= build-fuzz

.PHONY: deps configure build run test fuzz bench clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNIMBREL_SANITIZE=$(SANITIZE) >/dev/null

configure: $(BUILD)/build.ninja

build: deps configure
	@cmake --build $(BUILD) -j $(JOBS) -- --quiet
	@test -x $(BUILD)/nimbrelctl

run: build
	@./$(BUILD)/nimbrelctl $(ARGS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

# libFuzzer targets need clang; each runs for at most FUZZ_SECONDS.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers -- --quiet
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-bench -j $(JOBS) --target benchmarks -- --quiet
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench build-release
