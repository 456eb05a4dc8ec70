# Thin front end over CMake. `make run` builds and runs the listener in the
# foreground; `make test` builds everything and runs every test; `make bench`
# measures the listener beside the floor and its peers (BENCH_QUICK=1 for a
# short proof run, BENCH_FLAGS for bench/run.sh flags).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps configure build run test bench install deb clean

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

# The prefix is set when configuring, since brantle.pc and the unit's
# ExecStart name it; DESTDIR is honoured.
install: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cmake --install $(BUILD_DIR)

# A Debian package for /usr, from a tree of its own.
deb: deps
	cmake -S . -B $(BUILD_DIR)-deb -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_INSTALL_PREFIX=/usr -DBRANTLE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-deb -j $(JOBS)
	cd $(BUILD_DIR)-deb && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-deb
