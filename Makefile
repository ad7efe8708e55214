# The user's commands. Each one first makes sure the Debian packages are there.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs, and how many run at once.
FUZZ_SECONDS ?= 180
FUZZ_JOBS    ?= 2
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build demo test test-whole test-unprivileged unit-asan bench fuzz clean

all: build

deps:
	@scripts/install-deps

# Configures the build tree, for build and demo; each then builds what it needs of it.
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs: the tool and the virtual library's preload object (and what they
# are built from), not the tests, benchmarks and fuzz replays.
demo: deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target brenvik_tape_hcl vtl_preload
	@scripts/demo $(BUILD)

# A test that hangs fails after ten minutes instead of holding the whole run.
test: build
	@cd $(BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS)
	@$(MAKE) --no-print-directory unit-asan

# Each unit-test executable of the built tree run whole, one process each (ctest runs one test
# per process), so a test that leaves something behind for the next one fails; then the same
# as the user nobody, so a test that silently needs root fails (root only: anyone else is
# told it was skipped, and make goes on; .ci/run calls the script itself to tell a skip from
# a pass). Both reuse the tree that `make build` or `make test` built.
test-whole:
	@scripts/unit-tests $(BUILD) whole

test-unprivileged:
	@scripts/unit-tests $(BUILD) unprivileged || [ $$? -eq 77 ]

# The unit tests again, under AddressSanitizer and UndefinedBehaviorSanitizer, and the fault
# sweep's whole runs of the sanitized tool.
unit-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENVIK_SANITIZE=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS) -L 'unit|asan'

bench: build
	@scripts/bench $(BUILD)

# Every fuzz target under libFuzzer (clang, ASan, UBSan) for FUZZ_SECONDS each, starting from
# its corpus in fuzz/corpus (FUZZ_TARGETS="a b" for only some); new inputs and findings stay
# in $(FUZZ_BUILD)/fuzz-runs.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DBRENVIK_FUZZ=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
