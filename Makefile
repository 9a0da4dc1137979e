# Thin wrapper over the CMake presets; see README.md. Each target first has tools/setup install
# what its build needs and this machine lacks.
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 300
SETUP = tools/setup

.PHONY: all build test asan-test tsan-test fuzz-test fuzz-long run bench install uninstall deb format clean pictures

all: build

# The program alone (build-run/): no GoogleTest, libvterm or ncurses needed.
build:
	@$(SETUP) build
	cmake --preset run >/dev/null
	cmake --build --preset run

run: build
	@tools/run-menu

test:
	@$(SETUP) test
	cmake --preset dev >/dev/null
	cmake --build --preset dev
	ctest --preset dev

asan-test:
	@$(SETUP) asan
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

tsan-test:
	@$(SETUP) tsan
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

fuzz-test:
	@$(SETUP) fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target fuzzers
	ctest --preset fuzz

# A longer fuzzing session: every target for FUZZ_SECONDS seconds.
fuzz-long: fuzz-test
	for f in build-fuzz/tests/fuzz/*_fuzzer; do \
	  n=$$(basename $$f _fuzzer); mkdir -p build-fuzz/corpus/$$n; \
	  $$f -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/$$n tests/fuzz/corpus/$$n || exit 1; \
	done

bench:
	@$(SETUP) bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	bench/run-all build-bench/bench

# Rewrites doc/*.svg from the program as it now is (the pictures_are_current test fails until
# they are). PICTURES_BUILD picks another build directory of the dev preset.
PICTURES_BUILD ?= build
pictures:
	@$(SETUP) test
	cmake --preset dev -B $(PICTURES_BUILD) >/dev/null
	cmake --build $(PICTURES_BUILD) --target vexamenu-screenshot
	cmake -DSCREENSHOT=$(PICTURES_BUILD)/tests/vexamenu-screenshot -DOUTPUT_DIR=doc \
	  -P tools/screenshot/pictures.cmake

# DESTDIR (from the environment or the command line) stages the files under another root, as
# packagers do; `make uninstall` with the same PREFIX and DESTDIR removes what was installed.
install:
	@$(SETUP) install
	cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build --preset release
	DESTDIR=$(DESTDIR) cmake --install build-release --prefix $(PREFIX)

# Removes the files the last `make install` listed in build-release/install_manifest.txt (under
# DESTDIR when one is given), then the program's own folders if that left them empty. The list
# has no line end after its last name.
uninstall:
	@[ -f build-release/install_manifest.txt ] || \
	  { echo "make uninstall: nothing installed from this tree (no build-release/install_manifest.txt)" >&2; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do rm -f -- "$(DESTDIR)$$f"; done < build-release/install_manifest.txt
	@rmdir -- "$(DESTDIR)$(PREFIX)/lib/vexamenu" "$(DESTDIR)$(PREFIX)/share/doc/vexamenu" 2>/dev/null || true
	@echo "make uninstall: removed the files of build-release/install_manifest.txt"

# A Debian package of the menu and the scanner with their man pages: build-deb/vexamenu_*.deb.
deb:
	@$(SETUP) deb
	cmake --preset deb >/dev/null
	cmake --build --preset deb
	@[ -x build-deb/src/scanner/vexatron ] || \
	  { echo "make deb: the scanner was not built: libclamav-dev is missing" >&2; exit 1; }
	cd build-deb && cpack -G DEB

format:
	@$(SETUP) check
	clang-format-14 -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-run build-asan build-tsan build-release build-bench build-deb build-fuzz
