# Thin front end over CMake. `make run` builds and runs the listener in the
# foreground; `make test` builds everything and runs every test; `make bench`
# measures the listener beside the floor and its peers (BENCH_QUICK=1 for a
# short proof run, BENCH_FLAGS for bench/run.sh flags).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench clean

all: build

# Installs only what the machine lacks, so it is quick once set up.
deps:
	@scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/listener/listener

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: deps
	BUILD_DIR=$(BUILD_DIR) BUILD_TYPE=$(BUILD_TYPE) bench/run.sh $(if $(BENCH_QUICK),--quick) $(BENCH_FLAGS)

clean:
	rm -rf $(BUILD_DIR)
