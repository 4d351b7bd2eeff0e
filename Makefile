# Front door over the CMake presets. `make demo` runs the main job, `make test` the tests.
JOBS ?= $(shell nproc 2>/dev/null || echo 4)

.PHONY: all deps demo test asan tsan release bench windows fuzz format clean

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

windows:
	@.ci/install-deps.sh windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	# A failed test runs once more: under Wine a serial transfer through the pseudo-
	# terminal bridge has been seen to stall (once in about 70 runs). Both tries are shown.
	ctest --preset windows --repeat until-pass:2

fuzz:
	@.ci/install-deps.sh fuzz
	@fuzz/run.sh $(or $(FUZZ_SECONDS),60)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build
