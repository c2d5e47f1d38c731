# make run   installs what building and running needs (tools/install-deps.sh run), builds the
#            program, and runs the example game
# make test  installs what the tests need too (tools/install-deps.sh test), builds on all three Lua
#            VMs and a sanitizer build, runs every test, then builds the fuzz targets with clang and
#            runs each over its corpora and for 25 s
JOBS ?= $(shell nproc)
# Line tables only: enough for backtraces and sanitizer reports, and the test trees
# stay a third of their size with full debug info (about 0.5 GB each, not 1.4).
DEBUG_INFO = -O2 -g1 -DNDEBUG
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	"-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(DEBUG_INFO)" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(DEBUG_INFO)"
# One wine prefix (about 0.7 GB) for every tree's Windows tests.
export KO_WINEPREFIX ?= $(CURDIR)/build/wineprefix
EXAMPLE ?= examples/hello

.PHONY: deps deps-run build run test test-luajit test-lua51 test-lua52 test-asan test-fuzz fuzz

deps-run:
	sh tools/install-deps.sh run
deps:
	sh tools/install-deps.sh test

build/lua51/build.ninja:
	cmake -S . -B build/lua51 $(CMAKE_FLAGS) -DKO_LUA_VM=lua51
build/lua52/build.ninja:
	cmake -S . -B build/lua52 $(CMAKE_FLAGS) -DKO_LUA_VM=lua52
build/asan/build.ninja:
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DKO_LUA_VM=luajit -DKO_SANITIZE=ON -DKO_SYSTEM_ALLOCATOR=ON
build/fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_FLAGS) -DKO_LUA_VM=luajit -DKO_FUZZ=ON -DKO_SYSTEM_ALLOCATOR=ON

# Only the program: the run needs none of the test targets, nor their packages. A tree
# made here has no tests; test-luajit turns them on.
build: deps-run
	[ -f build/luajit/build.ninja ] || cmake -S . -B build/luajit $(CMAKE_FLAGS) -DKO_LUA_VM=luajit -DKO_BUILD_TESTS=OFF
	ninja -C build/luajit -j $(JOBS) korvan

run: build
	./tools/run-example.sh build/luajit/korvan $(EXAMPLE)

test-luajit:
	cmake -S . -B build/luajit $(CMAKE_FLAGS) -DKO_LUA_VM=luajit -DKO_BUILD_TESTS=ON
	ninja -C build/luajit -j $(JOBS)
	cd build/luajit && ctest -j $(JOBS) --output-on-failure
test-lua51: build/lua51/build.ninja
	ninja -C build/lua51 -j $(JOBS)
	cd build/lua51 && ctest -j $(JOBS) --output-on-failure
test-lua52: build/lua52/build.ninja
	ninja -C build/lua52 -j $(JOBS)
	cd build/lua52 && ctest -j $(JOBS) --output-on-failure
test-asan: build/asan/build.ninja
	ninja -C build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure

# The fuzz targets over their corpora, then FUZZ_SECONDS of new inputs each. A longer
# hunt: make fuzz FUZZ_SECONDS=3600 (or tools/run-fuzz.sh build/fuzz 3600 <name>).
FUZZ_SECONDS ?= 25
test-fuzz: build/fuzz/build.ninja
	ninja -C build/fuzz -j $(JOBS) fuzz_targets
	./tools/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)
fuzz: deps test-fuzz

test: deps
	$(MAKE) test-luajit
	$(MAKE) test-lua51
	$(MAKE) test-lua52
	$(MAKE) test-asan
	$(MAKE) test-fuzz
