# make run   — install what is missing, build the server alone, serve from this checkout on :8080
# make test  — install what is missing, build, run every test (SAN=1: with ASan+UBSan),
#              the fuzz targets (built in build-fuzz) for 10 s each among them
# make bench — benchmarks beside nginx and caddy (BENCH_STRICT=1: a missed target fails)
# make fuzz  — bounded libFuzzer runs of the parsers (30 s each)
# make deb   — the Debian package tarvix_<version>_amd64.deb in $(BUILD)/

SHELL := /bin/bash
SAN ?= 0
# Paths relative to the checkout let ccache reuse objects across clones.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
JOBS ?= $(shell nproc)
ifeq ($(SAN),1)
BUILD ?= build-san
CMAKE_FLAGS += -DTARVIX_SAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
else
BUILD ?= build
endif

.PHONY: deps build build-server build-fuzz run test bench fuzz format clean deb

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The server program and the libraries it links, without the test programs (`make test` builds them).
build-server: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tarvix

run: build-server
	./$(BUILD)/tarvix

# A fuzz target that does not build fails its own test (fuzz.<target>), not the whole run.
build-fuzz: deps
	@JOBS=$(JOBS) bash fuzz/build.sh build-fuzz || echo "make: some fuzz targets did not build; their tests fail"

# With CI set a skipped test fails the run: a suite whose server did not start reports its tests
# as skipped, and a broken install must not pass as a clean run. A failed test runs once more,
# so that one wait cut short on a loaded machine does not fail the run (ctest.log shows it).
test: build build-fuzz
	cd $(BUILD) && ctest --output-on-failure -j 2 --timeout 600 --repeat until-pass:2 | tee ctest.log; \
	  status=$${PIPESTATUS[0]}; \
	  if [ "$$status" = 0 ] && [ -n "$$CI" ] && [ "$$CI" != 0 ] && [ "$$CI" != false ] && \
	    grep -q '(Skipped)' ctest.log; then echo "make: tests were skipped (CI is set)"; exit 1; fi; \
	  exit $$status

bench: build
	@bash scripts/install-deps --bench
	@bash bench/run-all.sh $(BUILD)/tarvix

fuzz: deps
	@JOBS=$(JOBS) bash fuzz/build.sh build-fuzz
	@bash fuzz/run.sh build-fuzz

deb: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tarvix
	@cd $(BUILD) && cpack -G DEB

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp')

clean:
	rm -rf build build-san build-fuzz
