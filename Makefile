# Thin wrapper over the CMake presets; see README.md.
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 300

.PHONY: all build test asan-test tsan-test fuzz-test fuzz-long run bench install format clean pictures

all: build

build:
	cmake --preset dev >/dev/null
	cmake --build --preset dev

test: build
	ctest --preset dev

asan-test:
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

tsan-test:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

fuzz-test:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	ctest --preset fuzz

# A longer fuzzing session: every target for FUZZ_SECONDS seconds.
fuzz-long: fuzz-test
	for f in build-fuzz/tests/fuzz/*_fuzzer; do \
	  n=$$(basename $$f _fuzzer); mkdir -p build-fuzz/corpus/$$n; \
	  $$f -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/$$n tests/fuzz/corpus/$$n || exit 1; \
	done

run: build
	@tools/run-menu

bench:
	cmake --preset release >/dev/null
	cmake --build --preset release
	bench/run-all build-release/bench

# Rewrites doc/*.svg from the program as it now is (the pictures_are_current test fails until
# they are). PICTURES_BUILD picks another build directory of the dev preset.
PICTURES_BUILD ?= build
pictures:
	cmake --preset dev -B $(PICTURES_BUILD) >/dev/null
	cmake --build $(PICTURES_BUILD) --target vexamenu-screenshot
	cmake -DSCREENSHOT=$(PICTURES_BUILD)/tests/vexamenu-screenshot -DOUTPUT_DIR=doc \
	  -P tools/screenshot/pictures.cmake

install:
	cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build --preset release --target vexamenu
	cmake --install build-release --prefix $(PREFIX)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
