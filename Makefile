# SPDX-License-Identifier: Apache-2.0
# Front door over the CMake presets. `make demo` runs the main job, `make test` the tests.
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
# Most tests wait (on a peer, a thread, Wine) rather than compute, so more of them run at
# once than there are cores: at least 8. No test's outcome depends on how many run.
TEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 4); echo $$(( n < 8 ? 8 : n )))
# The tree `make demo` builds pchan in; CI names the packaging tree it has built already.
DEMO_PRESET ?= release

.PHONY: all deps demo test asan tsan soak release bench bench-hops bench-windows windows \
	windows-x86 package package-linux package-windows install clang fuzz format clean

all: test

deps:
	@.ci/install-deps.sh linux

define build_and_test
	cmake --preset $(1) >/dev/null
	cmake --build --preset $(1) -j $(JOBS)
	ctest --preset $(1) -j $(TEST_JOBS)
endef

test: deps
	$(call build_and_test,debug)

asan: deps
	$(call build_and_test,asan)

tsan: deps
	$(call build_and_test,tsan)

# The channel soak alone, for as long as PC_SOAK_SECONDS says (the suites run it shorter).
PC_SOAK_SECONDS ?= 300
soak: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS) --target channel_soak_test
	PC_SOAK_SECONDS=$(PC_SOAK_SECONDS) build/debug/bin/channel_soak_test

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# Only what the demo runs: the libraries and pchan. A tree that exists is not configured
# again (the packaging tree keeps the flags it was configured with).
demo: deps
	@[ -f build/$(DEMO_PRESET)/build.ninja ] || cmake --preset $(DEMO_PRESET) >/dev/null
	cmake --build build/$(DEMO_PRESET) -j $(JOBS) --target pchan
	@tools/demo.sh build/$(DEMO_PRESET)/bin

bench: release
	@bench/run.sh build/release/bin

# Each hop of a channel round trip, from stamps that only this build's library makes.
bench-hops: deps
	cmake -S . -B build/release-hops -G Ninja -DCMAKE_BUILD_TYPE=Release -DPC_BUILD_BENCH=ON \
		-DPC_BUILD_TESTS=OFF -DPC_BUILD_TOOLS=OFF -DPC_BUILD_PYTHON=OFF \
		-DCMAKE_CXX_FLAGS=-DPC_HOP_PROBES >/dev/null
	cmake --build build/release-hops -j $(JOBS) --target channel_bench
	build/release-hops/bin/channel_bench

# The codec benchmarks cross-built as Release and run under Wine (through the tests' Wine
# wrapper), with the same ratio table as `make bench`.
bench-windows:
	@.ci/install-deps.sh windows
	cmake --preset windows-bench >/dev/null
	cmake --build --preset windows-bench -j $(JOBS) --target diag_codec_bench bm_codec_bench
	@PC_BENCH_EMULATOR=cmake/wine-emulator.sh bench/run.sh build/windows-bench/bin

# The Release DLLs that go into the zip, and the whole suite under Wine with them. The
# Debug configuration is not built for Windows: the Linux debug suite runs the library's
# assertions, and the suite under Wine is about the Win32 backends, not the build type.
windows:
	@.ci/install-deps.sh windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(TEST_JOBS)
	@touch build/windows/suite-passed

# 32-bit Windows, as Release: protochan.dll, commchan.dll, pchan.exe, the MSVC-ABI client and
# the tests that can tell x86 from x64 (slots and records, the package buffer, the lower
# module, the channels) under 32-bit Wine; then the win32 zip from this very tree, checked
# as a user gets it.
windows-x86:
	@.ci/install-deps.sh windows-x86
	cmake --preset windows-x86 >/dev/null
	cmake --build --preset windows-x86 -j $(JOBS)
	ctest --preset windows-x86 -j $(TEST_JOBS)
	rm -f build/windows-x86/packages/*.zip # not an earlier version's beside it
	cpack --config build/windows-x86/CPackConfig.cmake
	tests/install/check_zip.sh build/windows-x86/packages/protochan-*-win32.zip . \
	    build/windows-x86/check-zip

# The Debian packages and the Windows zip, each built, tested and checked as a user gets
# it (tests/install/check_debs.sh, check_zip.sh); packages in build/*/packages.
package: package-linux package-windows

DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package-linux:
	@.ci/install-deps.sh package
	cmake --preset package \
	    -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	    -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	    -DCMAKE_SHARED_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" >/dev/null
	cmake --build --preset package -j $(JOBS)
	ctest --preset package -j $(TEST_JOBS)
	rm -f build/package/packages/*.deb # not an earlier version's beside it
	cpack --config build/package/CPackConfig.cmake
	tests/install/check_debs.sh build/package/packages . build/package/check-debs c++

# The zip is made from the tree `make windows` tested; the suite runs again only when the
# DLLs changed since it last passed.
package-windows:
	@.ci/install-deps.sh windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	@if [ ! build/windows/suite-passed -nt build/windows/bin/protochan.dll ] || \
	    [ ! build/windows/suite-passed -nt build/windows/bin/commchan.dll ]; then \
	    ctest --preset windows -j $(TEST_JOBS) && touch build/windows/suite-passed; \
	fi
	rm -f build/windows/packages/*.zip # not an earlier version's beside it
	cpack --config build/windows/CPackConfig.cmake
	tests/install/check_zip.sh build/windows/packages/protochan-*-win64.zip . \
	    build/windows/check-zip

# Installs the release build: make install PREFIX=/opt/protochan (default /usr/local).
PREFIX ?= /usr/local
install: release
	cmake --install build/release --prefix $(PREFIX)

# The libraries, tools and examples built by Clang: its warnings are not GCC's.
clang:
	@.ci/install-deps.sh fuzz
	cmake --preset clang >/dev/null
	cmake --build build/clang -j $(JOBS)

# The Python module as a wheel for PYTHON (default python3), its libraries inside, built
# from this tree with nothing from a package index (python/protochan_backend.py; its tree
# stays in build/python-<tag>): pip install build/wheel/protochan-*.whl into any
# environment of that interpreter. `pip install ./python` does the same in one step.
PYTHON ?= python3
.PHONY: wheel
wheel: deps
	@mkdir -p build/wheel
	$(PYTHON) -c 'import sys; sys.path.insert(0, "python"); import protochan_backend as b; \
	    print("build/wheel/" + b.build_wheel("build/wheel", {"jobs": "$(JOBS)"}))'

fuzz:
	@.ci/install-deps.sh fuzz
	@fuzz/run.sh $(or $(FUZZ_SECONDS),60)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build
