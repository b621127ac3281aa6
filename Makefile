# Short commands over CMake; see README.md.
#   make run     build matchserver and matchctl, start matchserver on port 7788
#   make test    build and run every test (release, sanitizers, short fuzz runs, Wine)
#   make bench   benchmarks side by side, with a table of medians and ratios
#   make fuzz    longer fuzz runs (FUZZ_SECONDS per target)
#   make windows cross-build launcher.exe and matchserver.exe

SHELL := /bin/bash
export CMAKE_GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 120
ARGS ?=
CTEST := ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 300

.PHONY: all release run test test-release test-dev test-fuzz dev fuzz-build fuzz bench windows format clean package

all: release

release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target matchserver matchctl
	./build/bin/matchserver $(ARGS)

dev:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: test-release test-dev test-fuzz

test-release: release
	cd build && $(CTEST)

test-dev: dev
	cd build-dev && $(CTEST)

# The fuzz targets need clang with its libFuzzer runtime.
FUZZ_PROBE = printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
	| clang++ -x c++ -fsanitize=fuzzer - -o /tmp/matchserver-fuzz-probe >/dev/null 2>&1

fuzz-build:
	cmake --preset fuzz -DMS_FUZZ_SECONDS=$(or $(SECONDS_PER_TARGET),5) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

test-fuzz:
	@if $(FUZZ_PROBE); then \
		$(MAKE) --no-print-directory fuzz-build SECONDS_PER_TARGET=5 && cd build-fuzz && $(CTEST); \
	else \
		echo "fuzz: SKIPPED: clang++ with its libFuzzer runtime is missing (apt-get install clang libclang-rt-14-dev)"; \
		if [ -n "$$CI" ]; then exit 1; fi; \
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
	rm -rf build build-dev build-fuzz build-windows
