# Front door over the CMake presets. `make demo` runs the main job, `make test` the tests.
JOBS ?= $(shell nproc 2>/dev/null || echo 4)

.PHONY: all deps demo test asan tsan release bench bench-hops bench-windows windows package install fuzz format clean

all: test

deps:
	@.ci/install-deps.sh linux

build/%/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset $* >/dev/null

define build_and_test
	cmake --preset $(1) >/dev/null
	cmake --build --preset $(1) -j $(JOBS)
	ctest --preset $(1) -j $(JOBS)
endef

test: deps
	$(call build_and_test,debug)

asan: deps
	$(call build_and_test,asan)

tsan: deps
	$(call build_and_test,tsan)

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: release
	@tools/demo.sh build/release/bin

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

windows:
	@.ci/install-deps.sh windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	# A failed test runs once more: under Wine a serial transfer through the pseudo-
	# terminal bridge has been seen to stall (once in about 70 runs). Both tries are shown.
	ctest --preset windows --repeat until-pass:2

# The Debian packages and the Windows zip, each built, tested and checked as a user gets
# it (tests/install/check_debs.sh, check_zip.sh); packages in build/*/packages.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	@.ci/install-deps.sh package
	@.ci/install-deps.sh windows
	cmake --preset package \
	    -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	    -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	    -DCMAKE_SHARED_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" >/dev/null
	cmake --build --preset package -j $(JOBS)
	ctest --preset package -j $(JOBS)
	cpack --config build/package/CPackConfig.cmake
	tests/install/check_debs.sh build/package/packages . build/package/check-debs c++
	cmake --preset windows-release >/dev/null
	cmake --build --preset windows-release -j $(JOBS)
	# The zip's Release DLLs pass the suite under Wine (a failed test runs once more, as
	# in `make windows`), then the zip is made from this very build.
	ctest --preset windows-release --repeat until-pass:2
	cpack --config build/windows-release/CPackConfig.cmake
	tests/install/check_zip.sh build/windows-release/packages/protochan-*-win64.zip . \
	    build/windows-release/check-zip

# Installs the release build: make install PREFIX=/opt/protochan (default /usr/local).
PREFIX ?= /usr/local
install: release
	cmake --install build/release --prefix $(PREFIX)

fuzz:
	@.ci/install-deps.sh fuzz
	@fuzz/run.sh $(or $(FUZZ_SECONDS),60)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build
