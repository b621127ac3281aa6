# Short commands over CMake; see README.md.
#   make run     build matchserver, matchctl and the client examples, start matchserver on port 7788
#   make test    build and run every test in stages (release, sanitizers, the relay's
#                threads under ThreadSanitizer, short fuzz runs, Windows under Wine,
#                network namespaces), then one summary line
#   make bench   benchmarks side by side, with a table of medians and ratios
#   make fuzz    longer fuzz runs (FUZZ_SECONDS per target)
#   make windows cross-build launcher.exe and matchserver.exe

SHELL := /bin/bash
export CMAKE_GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 120
ARGS ?=
CTEST_OPTIONS := --output-on-failure --no-label-summary -j $(JOBS) --timeout 300
CTEST := ctest $(CTEST_OPTIONS) --no-tests=error
# Each stage appends its counts here; `make test` sums them up at the end.
TEST_RESULTS := $(CURDIR)/build/test-stages.jsonl
STAGE := python3 $(CURDIR)/tests/stage.py
TEST_STAGES := release sanitizers tsan fuzz windows namespaces

.PHONY: all release run test test-release test-sanitizers test-dev test-tsan test-fuzz test-windows \
	test-namespaces dev tsan fuzz-build fuzz bench windows format clean package

all: release

release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The client examples too, so that a second terminal can run them against it.
run:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target matchserver matchctl \
		matchclient_quickstart matchclient_room_browser matchclient_relay_probe
	./build/bin/matchserver $(ARGS)

dev:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# Every stage runs even when an earlier one failed, so the closing line covers
# all of them; make test fails when any test failed or any stage did not finish.
test:
	@mkdir -p build && rm -f $(TEST_RESULTS)
	@n=0; for stage in $(TEST_STAGES); do \
		n=$$((n + 1)); \
		echo; echo "==== stage $$n/$(words $(TEST_STAGES)): $$stage"; \
		$(MAKE) --no-print-directory test-$$stage || true; \
	done; \
	echo; $(STAGE) summary $(TEST_RESULTS) $(TEST_STAGES)

# Release build: every test but the Windows and namespace folders, which are
# stages of their own.
test-release: release
	@$(STAGE) run release build $(TEST_RESULTS) $(CTEST) -LE '^(windows|netns)$$'

test-sanitizers test-dev: dev
	@$(STAGE) run sanitizers build-dev $(TEST_RESULTS) $(CTEST)

# ThreadSanitizer cannot share a build with AddressSanitizer: a build of its
# own, of the server, its end-to-end tests and the in-process tests, running
# the relay's tests at each relay-thread count, the operator's (metrics
# listener, host view, drain, notifications), the host's and the core's
# (among them relay threads racing on one player's registration).
tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target matchserver matchctl e2e_tests host_tests server_tests

test-tsan: tsan
	@$(STAGE) run tsan build-tsan $(TEST_RESULTS) $(CTEST) -L '^(relay|threads|host|server)$$'

# One long test; -V shows its checks as they pass.
test-windows: release
	@$(STAGE) run windows build $(TEST_RESULTS) $(CTEST) -V -L '^windows$$'

test-namespaces: release
	@$(STAGE) run namespaces build $(TEST_RESULTS) ctest $(CTEST_OPTIONS) --no-tests=ignore -L '^netns$$'

# The fuzz targets need clang with its libFuzzer runtime.
FUZZ_PROBE = printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
	| clang++ -x c++ -fsanitize=fuzzer - -o /tmp/matchserver-fuzz-probe >/dev/null 2>&1

fuzz-build:
	cmake --preset fuzz -DMS_FUZZ_SECONDS=$(or $(SECONDS_PER_TARGET),5) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

FUZZ_MISSING := clang++ with its libFuzzer runtime is missing (apt-get install clang libclang-rt-14-dev)
FUZZ_TARGETS := $(words $(wildcard fuzz/*.cpp))

test-fuzz:
	@if $(FUZZ_PROBE); then \
		echo "fuzz: $(FUZZ_TARGETS) targets, 5 s each"; \
		$(MAKE) --no-print-directory fuzz-build SECONDS_PER_TARGET=5 && \
		$(STAGE) run fuzz build-fuzz $(TEST_RESULTS) $(CTEST); \
	elif [ -n "$$CI" ]; then \
		echo "fuzz: FAILED: $(FUZZ_MISSING), and CI is set"; exit 1; \
	else \
		$(STAGE) skip fuzz $(TEST_RESULTS) $(FUZZ_TARGETS) "$(FUZZ_MISSING)"; \
	fi

fuzz:
	@$(FUZZ_PROBE) || { echo "fuzz: clang++ with its libFuzzer runtime is missing"; exit 1; }
	$(MAKE) --no-print-directory fuzz-build SECONDS_PER_TARGET=$(FUZZ_SECONDS)
	cd build-fuzz && ctest --output-on-failure -j $(JOBS) --timeout $$(( $(FUZZ_SECONDS) + 120 ))

# Windows programs, and their tests under Wine.
windows:
	@command -v x86_64-w64-mingw32-g++-posix >/dev/null || command -v x86_64-w64-mingw32-g++ >/dev/null \
		|| { echo "windows: the mingw-w64 toolchain is missing (apt-get install g++-mingw-w64-x86-64)"; exit 1; }
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

bench: release
	bench/run.sh

package: release
	cd build && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-dev build-tsan build-fuzz build-windows
