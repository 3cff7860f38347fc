# Two commands do everything:
#   make demo     builds zvxd and loopcheck and runs loopcheck on zvxd's default board
#   make check    builds the suite with the sanitizers and runs every test
# and a few more:
#   make build    builds the programs, the tests and the benchmarks (build/)
#   make install  builds the programs and installs them with their manual pages, shell
#                 completions and service units under PREFIX (default /usr/local), below
#                 DESTDIR when it is set: make install PREFIX=$HOME/.local
#   make deb      builds the programs alone and a Debian package of the same files
#                 (build/zvx_<version>_<arch>.deb)
# Each target first installs the Debian packages it needs (scripts/setup TARGET; the demo,
# install and deb only what building the programs takes).
#   make bench    builds the benchmarks and runs them
#   make fuzz     builds the libFuzzer targets with clang (build-fuzz/) and runs each for
#                 FUZZ_SECONDS (default 60) from its corpus in fuzz/corpus; a crash fails it
JOBS ?= $(shell nproc)
BUILD ?= build
CHECK_BUILD ?= build-check
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
DESTDIR ?=
CMAKE_FLAGS ?=
WERROR := $(if $(CI),ON,OFF)
# The build's own makes would announce every directory they enter and leave.
MAKEFLAGS += --no-print-directory

.PHONY: all setup setup-programs setup-deb setup-build setup-check setup-fuzz configure \
  configure-programs programs build demo check bench fuzz install deb clean

all: build

# Each target installs what it needs first (scripts/setup's lists): the programs need the
# compiler, CMake, make and libgensio-dev; the tests, the benchmarks and the fuzz targets more.
setup:
	@scripts/setup
setup-programs setup-deb setup-build setup-check setup-fuzz:
	@scripts/setup $(patsubst setup-%,%,$@)

# The programs alone (the demo, an install, the package): no test, no benchmark.
configure-programs: setup-programs
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_SANITIZE=OFF -DZVX_TESTS=OFF \
	  -DZVX_BENCH=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

configure: setup-build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_SANITIZE=OFF -DZVX_TESTS=ON \
	  -DZVX_BENCH=ON -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

programs: configure-programs
	@cmake --build $(BUILD) -j $(JOBS) --target zvx_programs

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The demo builds what it runs and nothing more.
demo: configure-programs
	@cmake --build $(BUILD) -j $(JOBS) --target zvxd loopcheck
	@scripts/demo $(BUILD)/bin

install: programs
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

deb: setup-deb programs
	@cd $(BUILD) && cpack -G DEB

check: setup-check
	@cmake -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZVX_SANITIZE=ON -DZVX_WERROR=$(WERROR) -DZVX_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(CHECK_BUILD) -j $(JOBS)
	@cd $(CHECK_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target zvx_benchmarks
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

fuzz: setup-fuzz
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZVX_FUZZ=ON -DZVX_TESTS=OFF -DZVX_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_frames fuzz_server fuzz_rfc2217_server fuzz_config fuzz_options
	@fuzz/run.sh $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) $(FUZZ_BUILD)
