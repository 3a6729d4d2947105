# Entry points: `make demo` (the system against its embedded host simulator; builds only what
# the demo runs), `make test` (plain and sanitizer builds with the whole suite), `make serve`
# (the sample transactions on loopback: PORT=8080, SERVER=lighttpd|nginx, MODE=cgi|fcgi, the
# user's own transactions in local/transactions/ or TRANSACTIONS=DIR), `make cluster`
# (three FastCGI nodes sharing their conversations in Redis behind nginx), `make bench`
# (`make bench-compare BASE=<commit>`: its table before and after),
# `make fuzz` (every libFuzzer target for FUZZ_SECONDS each, clang), `make fuzz-ci` (60
# seconds each; fails on a finding), `make lint` (clang-tidy) and `make package` (a Debian
# package with CPack).  `make demo` and `make test` first check what they need from the
# system (tools/prereqs.sh): as root they install it, otherwise they print the apt-get line.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF
CMAKE ?= cmake
BUILD ?= build
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZTK_WERROR=$(WERROR)
FUZZ_SECONDS ?= 300
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++
CLANG_TIDY ?= clang-tidy-14
MAKEFLAGS += --no-print-directory

.PHONY: all configure build test test-plain test-asan demo serve cluster bench bench-compare fuzz fuzz-build fuzz-ci format lint \
        package prereqs-demo prereqs-test clean

all: build

configure:
	$(CMAKE) -S . -B $(BUILD)/plain $(CMAKE_FLAGS)

build: configure
	$(CMAKE) --build $(BUILD)/plain -j $(JOBS)

prereqs-demo:
	@bash tools/prereqs.sh check demo

prereqs-test:
	@bash tools/prereqs.sh check test

test: prereqs-test
	@$(MAKE) test-plain test-asan

test-plain: build
	cd $(BUILD)/plain && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan:
	$(CMAKE) -S . -B $(BUILD)/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DZTK_SANITIZE=ON
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# The demo's own build: the libraries, the simulator and the CGI program, no tests.
demo: prereqs-demo
	$(CMAKE) -S . -B $(BUILD)/demo $(CMAKE_FLAGS) -DZTK_BUILD_TESTS=OFF
	$(CMAKE) --build $(BUILD)/demo -j $(JOBS) --target ztk-hostsim ztk-cgi ztk_tables
	@bash samples/demo/run-demo.sh $(BUILD)/demo .

serve: build
	bash samples/site/serve.sh $(BUILD)/plain .

# Three ztk-fcgi nodes sharing one redis-server behind nginx (PORT=8080 by default).
cluster: build
	bash samples/cluster/run-cluster.sh $(BUILD)/plain .

# A fuzz build configured with other compilers starts afresh: CMake would otherwise drop its
# cache on the compiler change and lose the options below with it.
fuzz-build:
	@stamp=$(BUILD)/fuzz/compilers.txt; \
	if [ -f $(BUILD)/fuzz/CMakeCache.txt ] && [ "$$(cat $$stamp 2>/dev/null)" != "$(FUZZ_CC) $(FUZZ_CXX)" ]; then \
	  echo "fuzz build: compilers changed to $(FUZZ_CC) $(FUZZ_CXX), configuring afresh"; \
	  rm -rf $(BUILD)/fuzz/CMakeCache.txt $(BUILD)/fuzz/CMakeFiles; fi; \
	mkdir -p $(BUILD)/fuzz && echo "$(FUZZ_CC) $(FUZZ_CXX)" >$$stamp
	$(CMAKE) -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZTK_FUZZ=ON \
	  -DZTK_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	fuzz/run.sh $(BUILD)/fuzz 60

# Release build of the benchmarks in $(BUILD)/bench; runs every ztk_bench_* program, each
# writing its Google Benchmark JSON to $(BUILD)/bench/results/<name>.json, then prints the one
# table of ratios that bench/ratios.txt defines.  BENCH_ARGS go to every program.
BENCH_ARGS ?= --benchmark_enable_random_interleaving=true
bench:
	$(CMAKE) -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DZTK_WERROR=$(WERROR) \
	  -DZTK_BUILD_BENCH=ON -DZTK_BUILD_TESTS=OFF
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS)
	@rm -rf $(BUILD)/bench/results && mkdir -p $(BUILD)/bench/results
	@set -e; for b in $$(find $(BUILD)/bench/bench -type f -name 'ztk_bench_*' -perm -u+x | sort); do \
	  n=$$(basename $$b); echo "== $$b"; \
	  $$b --benchmark_out=$(BUILD)/bench/results/$${n#ztk_bench_}.json \
	    --benchmark_out_format=json $(BENCH_ARGS); done
	python3 bench/table.py bench/ratios.txt $(BUILD)/bench/results

# The table of `make bench` for BASE (a commit) beside the working tree's: both Release
# builds (BASE's in a scratch worktree under $(BUILD)/bench-compare), their programs run
# alternately in a shuffled order for ROUNDS rounds, the medians, the change and WORSE past
# 10% (tools/bench-compare.sh).  PROGRAMS=conv,driver,... runs only those programs.
ROUNDS ?= 3
PROGRAMS ?=
bench-compare:
	@test -n "$(BASE)" || { echo "usage: make bench-compare BASE=<commit> [ROUNDS=3] [PROGRAMS=conv,driver,...]" >&2; exit 2; }
	BUILD=$(BUILD) JOBS=$(JOBS) WERROR=$(WERROR) PROGRAMS=$(PROGRAMS) BENCH_ARGS="$(BENCH_ARGS)" \
	  bash tools/bench-compare.sh $(BASE) $(ROUNDS)

# Formats every C and C++ source with clang-format 14 (the suite's style.format checks it).
format:
	bash tools/format.sh fix

# clang-tidy 14 over the sources of the libraries, tools and samples (.clang-tidy), with the
# compile commands of the plain build (configured, not built: clang-tidy reads the sources).
lint: configure
	bash tools/lint.sh $(BUILD)/plain $(CLANG_TIDY) $(JOBS)

# The Debian package in $(BUILD)/package: a build of its own for the /usr prefix.
package:
	@bash tools/prereqs.sh check package
	$(CMAKE) -S . -B $(BUILD)/package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZTK_WERROR=$(WERROR) \
	  -DZTK_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	$(CMAKE) --build $(BUILD)/package -j $(JOBS)
	cd $(BUILD)/package && cpack --config CPackConfig.cmake
	@ls $(BUILD)/package/package/*.deb

clean:
	rm -rf $(BUILD)
