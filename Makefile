# Thin wrapper over CMake.  `make` builds the library and the tool (a Release
# tree in build/); `make CXX=clang++` builds the same tree with clang.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
JOBS       ?= 2
CMAKE      ?= cmake
PREFIX     ?= /usr/local
CONFIG_FLAGS = -DCMAKE_CXX_COMPILER=$(CXX) -DCMAKE_C_COMPILER=$(CC) -DZEK_WERROR=ON

.PHONY: all build demo test unit-test asan-test tsan-test determinism cross-test bench fuzz install \
  clean wasm playground web-test

all: build

# The library (shared and static) and the tool only: the tests are built by
# `make test`.
build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CONFIG_FLAGS) >/dev/null
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target zek zek_full_renderer zek_core

install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

demo: build
	python3 tools/demo/make_demo.py --zek $(BUILD)/bin/zek --examples examples --out out

test: unit-test asan-test tsan-test determinism cross-test web-test
	@echo "make test: all passed - every test in $(BUILD) and in $(ASAN_BUILD) (AddressSanitizer + UBSan), the thread stress test under ThreadSanitizer, and the examples render the same bytes under g++ and clang++ at -O0 and -O2, on aarch64 and i686, and in the browser playground"

unit-test: build
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan-test:
	$(CMAKE) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZEK_SANITIZE=ON $(CONFIG_FLAGS) >/dev/null
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# Scenes compiled and rendered on several threads at once, and one scene
# rendered from several threads, under ThreadSanitizer.
tsan-test:
	$(CMAKE) -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DZEK_TSAN=ON $(CONFIG_FLAGS) >/dev/null
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS) --target thread_stress
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -R '^thread_stress$$'

# The tool built four ways (g++ and clang++, -O0 and -O2) must render every
# example to the same bytes.
DET_FLAGS = -DZEK_BUILD_TESTS=OFF -DZEK_WERROR=ON
determinism: build
	$(CMAKE) -S . -B build-det-gcc-O0 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc $(DET_FLAGS) >/dev/null
	$(CMAKE) --build build-det-gcc-O0 -j $(JOBS) --target zek
	$(CMAKE) -S . -B build-det-clang-O0 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang $(DET_FLAGS) >/dev/null
	$(CMAKE) --build build-det-clang-O0 -j $(JOBS) --target zek
	$(CMAKE) -S . -B build-det-clang-O2 -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang $(DET_FLAGS) >/dev/null
	$(CMAKE) --build build-det-clang-O2 -j $(JOBS) --target zek
	python3 tests/determinism/examples.py examples $(BUILD)/bin/zek build-det-gcc-O0/bin/zek \
	  build-det-clang-O0/bin/zek build-det-clang-O2/bin/zek

# The library and the tool cross-built (warnings as errors) for 64-bit Arm
# and for 32-bit x86 with SSE2 arithmetic; both tools, run under qemu-user,
# must render every example to the bytes of the native build.  Missing cross
# compilers and qemu are installed first (Debian packages; needs root).
CROSS_TARGETS = aarch64 i686
cross-test: build
	sh cmake/toolchains/ensure_tools.sh
	for t in $(CROSS_TARGETS); do \
	  $(CMAKE) -S . -B build-cross-$$t -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$$t-linux-gnu.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DZEK_BUILD_TESTS=OFF -DZEK_WERROR=ON >/dev/null && \
	  $(CMAKE) --build build-cross-$$t -j $(JOBS) --target zek zek_full_renderer || exit 1; \
	done
	python3 tests/determinism/examples.py examples $(BUILD)/bin/zek \
	  "qemu-aarch64 -L /usr/aarch64-linux-gnu build-cross-aarch64/bin/zek" \
	  "qemu-i386 -L /usr/i686-linux-gnu build-cross-i686/bin/zek"

# The browser playground: the library compiled to WebAssembly by Emscripten
# (Debian's package, installed when missing) and the page, laid out in
# web/dist.  Emscripten's JavaScript optimiser needs Debian's acorn module,
# which a Node.js from elsewhere does not look for: NODE_PATH points at it.
WASM_BUILD ?= build-wasm
WEB_DIST   ?= web/dist
EMSCRIPTEN_ENV = NODE_PATH=/usr/share/nodejs
wasm:
	sh web/toolchain.sh emcc
	$(EMSCRIPTEN_ENV) emcmake $(CMAKE) -S web -B $(WASM_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(EMSCRIPTEN_ENV) $(CMAKE) --build $(WASM_BUILD) -j $(JOBS)
	python3 web/build_dist.py --module $(WASM_BUILD) --examples examples --out $(WEB_DIST) >/dev/null

# Builds the page; open the printed path, or `make playground SERVE=1` to
# serve it on http://127.0.0.1:$(PORT)/.
PORT ?= 8019
playground: wasm
	@echo "the playground: file://$(CURDIR)/$(WEB_DIST)/index.html"
	@if [ -n "$(SERVE)" ]; then echo "serving http://127.0.0.1:$(PORT)/ (Ctrl-C stops)"; \
	  python3 -m http.server $(PORT) --bind 127.0.0.1 --directory $(WEB_DIST); fi

# The page in headless Chromium against the native tool.  Installs emscripten
# and chromium when missing; where nothing can be installed (not root) it is
# skipped with a message, except under CI.
web-test: build
	@sh web/toolchain.sh emcc chromium || { status=$$?; \
	  if [ $$status -eq 3 ] && [ -z "$$CI" ]; then echo "web-test: skipped: emscripten or chromium is missing"; exit 0; fi; \
	  exit $$status; }; \
	$(MAKE) --no-print-directory wasm && \
	python3 tests/web/browser_test.py --zek $(BUILD)/bin/zek --dist $(WEB_DIST) --examples examples

bench:
	$(CMAKE) -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DZEK_BUILD_BENCH=ON -DZEK_BUILD_TESTS=OFF $(CONFIG_FLAGS) >/dev/null
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	python3 bench/run_bench.py $(BENCH_BUILD)

# libFuzzer targets (clang); FUZZ_SECONDS per target.
fuzz:
	$(CMAKE) -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Release -DZEK_BUILD_FUZZ=ON -DZEK_BUILD_TESTS=OFF \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_scene fuzz_png
	python3 fuzz/run_fuzz.py $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) build-det-* build-cross-* build-wasm web/dist out
