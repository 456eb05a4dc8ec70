# SPDX-License-Identifier: MIT
# Thin front end over CMake. `make run` builds and runs the listener in the
# foreground; `make test` builds everything and runs every test; `make bench`
# measures the listener beside the floor and its peers (BENCH_QUICK=1 for a
# short proof run, BENCH_FLAGS for bench/run.sh flags).
# Hardening: `make test-sanitized` (the suite under ASan and UBSan), `make
# test-tsan` (the suites of loops on several threads under ThreadSanitizer),
# `make fuzz`, `make lint`, `make format-check`, `make soak`, `make
# soak-valgrind` and `make random-sweep` (the loop's random run over many
# seeds at once).
# Shipping: `make install`, `make deb` and `make docs`, each in a tree of its own.
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
# The suites that run loops on several threads, which `make test-tsan` runs,
# and the handle suite beside them; those that count allocations replace
# operator new, as the static TSan runtime does, so they are not among them.
TSAN_TESTS ?= remote_loop_test cross_channel_test task_handle_test loop_group_test
FUZZ_SECONDS ?= 60
SOAK_CONNECTIONS ?= 100000
VALGRIND_CONNECTIONS ?= 2000
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
INSTALL_BUILD_DIR ?= build-install
DOCS_BUILD_DIR ?= build-docs

.PHONY: all deps test-deps configure build run test bench install deb docs clean test-sanitized fuzz \
  lint format-check soak soak-valgrind mutate random-sweep test-tsan

all: build

# Each installs only what the machine lacks, so it is quick once set up.
# deps is what building needs, all that install, docs and deb ask for;
# test-deps adds what the tests need, for the targets that configure build/,
# whose tests are on by default.
deps:
	@scripts/install-deps.sh

test-deps:
	@scripts/install-deps.sh --test

configure: test-deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the listener: the test programs are for `make test`.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target listener
	./$(BUILD_DIR)/listener/listener

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Each test of the sanitized build carries the sanitizer settings it runs
# with (tests/CMakeLists.txt), so a plain `ctest --test-dir $(ASAN_BUILD_DIR)`
# runs the suite just as this does.
test-sanitized: test-deps
	@[ -f $(ASAN_BUILD_DIR)/build.ninja ] || cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Debug -DBRANTLE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)

# clang++-19, as for lint and fuzz (clang 14 cannot compile libstdc++ 12's
# <expected>). A debug build, so that the checks of the loop's thread are in;
# llvm-19's symbolizer names the frames, which tests/tsan.supp matches.
test-tsan: test-deps
	@scripts/install-deps.sh clang++-19:clang-19 \
	  /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.tsan-x86_64.a:libclang-rt-19-dev \
	  /usr/lib/llvm-19/bin/llvm-symbolizer:llvm-19
	@[ -f $(TSAN_BUILD_DIR)/build.ninja ] || cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug -DBRANTLE_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j $(JOBS) \
	  -R '^(RemoteOn|CrossChannelOn|HandleOn|LoopGroupOn|LoopGroup)\.'

fuzz:
	scripts/fuzz.sh $(FUZZ_SECONDS)

# The fuzz build is only configured here, for the fuzz targets' flags.
lint: configure
	scripts/fuzz.sh --configure-only
	scripts/lint.sh tidy $(BUILD_DIR) build-fuzz

format-check:
	scripts/lint.sh format

# Plants one fault at a time in the product and reports what the tests miss;
# MUTATE_FLAGS passes options to scripts/mutate.sh (--filter, --max, --jobs).
mutate: test-deps
	scripts/mutate.sh $(MUTATE_FLAGS)

# The loop's random run over RANDOM_SEEDS seeds at once, on every engine.
RANDOM_SEEDS ?= 90
random-sweep: build
	scripts/random-sweep.sh $(BUILD_DIR) $(RANDOM_SEEDS)

soak: build
	scripts/soak.sh --connections $(SOAK_CONNECTIONS) $(BUILD_DIR)/listener/listener

soak-valgrind: build
	scripts/soak.sh --valgrind --connections $(VALGRIND_CONNECTIONS) $(BUILD_DIR)/listener/listener

bench: test-deps
	BUILD_DIR=$(BUILD_DIR) BUILD_TYPE=$(BUILD_TYPE) bench/run.sh $(if $(BENCH_QUICK),--quick) $(BENCH_FLAGS)

# The install and package trees are configured again on every run, so a
# shared build (CMAKE_FLAGS=-DBUILD_SHARED_LIBS=ON) stays shared only while
# asked for: a later plain run makes the static build, as the README says.
STATIC_UNLESS_ASKED = -DBUILD_SHARED_LIBS=OFF

# The prefix is set when configuring, since brantle.pc and the unit's
# ExecStart name it; DESTDIR is honoured. A tree of its own, so that the
# prefix never reaches the build that `make run` and `make test` use.
install: deps
	cmake -S . -B $(INSTALL_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DBRANTLE_BUILD_TESTS=OFF $(STATIC_UNLESS_ASKED) $(CMAKE_FLAGS)
	cmake --build $(INSTALL_BUILD_DIR) -j $(JOBS)
	cmake --install $(INSTALL_BUILD_DIR)

# The API reference from the header briefs, in $(DOCS_BUILD_DIR)/docs/api/html;
# Graphviz draws its pictures, Python makes its generated pages and checks
# its snippets and links.
docs: deps
	@scripts/install-deps.sh doxygen:doxygen dot:graphviz python3:python3
	cmake -S . -B $(DOCS_BUILD_DIR) -G Ninja -DBRANTLE_BUILD_TESTS=OFF \
	  -DBRANTLE_BUILD_API_DOCS=ON $(CMAKE_FLAGS)
	cmake --build $(DOCS_BUILD_DIR) --target api_docs
	@echo "The API reference: $(abspath $(DOCS_BUILD_DIR))/docs/api/html/index.html"

# Debian packages for /usr from a tree of their own: listener, libbrantle-dev
# and, with -DBUILD_SHARED_LIBS=ON, libbrantle0; debug symbols in
# $(BUILD_DIR)-deb/debug.
deb: deps
	@scripts/install-deps.sh doxygen:doxygen dot:graphviz python3:python3 dpkg-shlibdeps:dpkg-dev file:file
	cmake -S . -B $(BUILD_DIR)-deb -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_INSTALL_PREFIX=/usr -DBRANTLE_BUILD_TESTS=OFF -DBRANTLE_BUILD_API_DOCS=ON \
	  $(STATIC_UNLESS_ASKED) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-deb -j $(JOBS)
	cd $(BUILD_DIR)-deb && rm -rf debug *.deb && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-deb $(INSTALL_BUILD_DIR) $(DOCS_BUILD_DIR) $(ASAN_BUILD_DIR) \
	  build-fuzz build-mutate
