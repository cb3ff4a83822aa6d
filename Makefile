# Two commands set everything up on a fresh Debian 12 machine:
#   make demo   install what is missing, build, run a real job on generated media
#   make test   install what is missing, build, run the whole test suite
JOBS  ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all deps build demo test test-asan test-tsan bench fuzz clean
.PRECIOUS: build/%/CMakeCache.txt

all: build

deps:
	@scripts/install-deps

build/%/CMakeCache.txt:
	$(CMAKE) -S . -B build/$* -DCMAKE_BUILD_TYPE=$(if $(filter release,$*),Release,$*)

build-%: deps build/%/CMakeCache.txt
	$(CMAKE) --build build/$* -j$(JOBS)

build: build-release

test: build-release
	cd build/release && ctest --output-on-failure -j$(JOBS)

test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j$(JOBS)

test-tsan: build-tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$(CURDIR)/tests/tsan.supp ctest --output-on-failure -j$(JOBS)

demo: build-release
	@scripts/demo build/release

bench: build-release
	@scripts/bench build/release

# Fuzzing with clang's libFuzzer, FUZZ_SECONDS per harness; not part of CI.
FUZZ_SECONDS ?= 300
fuzz: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B build/fuzz -DCMAKE_BUILD_TYPE=fuzz \
	  "-DSUITE_ONLY=toolkit;textformat;prober;telemetry;fuzz"
	$(CMAKE) --build build/fuzz -j$(JOBS) --target fuzz_harnesses
	@scripts/fuzz build/fuzz $(FUZZ_SECONDS)
	tests/transcriber/fuzz/run-fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
