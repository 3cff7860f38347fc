# Two commands do everything:
#   make demo   builds the suite and runs loopcheck on zvxd's default board
#   make check  builds the suite with the sanitizers and runs every test
JOBS ?= $(shell nproc)
BUILD ?= build
CHECK_BUILD ?= build-check
CMAKE_FLAGS ?=
WERROR := $(if $(CI),ON,OFF)

.PHONY: all setup build demo check bench clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_SANITIZE=OFF -DZVX_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)/bin

check: setup
	@cmake -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZVX_SANITIZE=ON -DZVX_WERROR=$(WERROR) -DZVX_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(CHECK_BUILD) -j $(JOBS)
	@cd $(CHECK_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(CHECK_BUILD)
