# Entry points: `make demo` and `make test` do all set-up on a fresh
# Debian 12 machine.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
WEB_BUILD ?= build-web
FUZZ_SECONDS ?= 60
# Generated page scripts: seconds per module, and the first seed.
PAGE_FUZZ_SECONDS ?= 60
PAGE_FUZZ_SEED ?= 1
# Reports fail the test; tests/tsan.supp names what is suppressed and why.
# Tests fork children that start threads, which TSan allows when told.
TSAN_OPTIONS_TEST = suppressions=$(CURDIR)/tests/tsan.supp:die_after_fork=0:second_deadlock_stack=1

.PHONY: all deps build build-asan build-tsan test test-web test-fast demo fuzz fuzz-pages web web-demo clean

all: build

deps:
	bash scripts/deps.sh

# The main build also registers the browser tests of the web build (label
# web), which `make test` runs once the web build is made.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMORA_WEB_BUILD=$(CURDIR)/$(WEB_BUILD)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELMORA_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer: its own build, since it cannot be combined with ASan.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMORA_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# The whole suite, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then under ThreadSanitizer (whose options and
# suppressions, tests/tsan.supp, are given here), then the fuzzers, then the
# browser tests of the web build in headless Chromium.
test: build build-asan build-tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE web
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=$(TSAN_OPTIONS_TEST) ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz
	$(MAKE) fuzz-pages
	$(MAKE) test-web

# The browser tests alone (label web): each plays in a headless Chromium of
# its own, whose module threads take several cores, hence fewer at once.
test-web: build web
	cd $(BUILD) && ctest --output-on-failure -j $$(( ($(JOBS) + 1) / 2 )) -L web

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE web

# Fuzzes the edit configuration parser for a bounded time. New inputs go to
# the build directory's corpus; the committed seeds stay read-only.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMORA_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target edit_config_fuzzer
	mkdir -p $(FUZZ_BUILD)/corpus/edit_config
	$(FUZZ_BUILD)/tests/fuzz/edit_config_fuzzer -max_total_time=$(FUZZ_SECONDS) \
	  -close_fd_mask=3 -artifact_prefix=$(FUZZ_BUILD)/ -dict=tests/fuzz/edit_config.dict \
	  $(FUZZ_BUILD)/corpus/edit_config tests/fuzz/corpus

# Plays generated page scripts against both modules in the sanitizer
# build for a bounded time; fails on a sanitizer report, a "stack_trace", a
# crash or a hang, naming the seed (`page_script_fuzzer --print SEED
# --module M` gives the script again; failures are kept beside the build).
fuzz-pages: build-asan
	ASAN_OPTIONS=detect_leaks=1 $(ASAN_BUILD)/page_script_fuzzer --build $(ASAN_BUILD) \
	  --module both --scripts 1000000 --seconds $(PAGE_FUZZ_SECONDS) --seed $(PAGE_FUZZ_SEED) \
	  --jobs 4 --keep $(ASAN_BUILD)/page_fuzz_failures

demo: build
	bash scripts/demo.sh $(BUILD)

# Both modules built to WebAssembly (build-web/): <module>.js, .wasm and
# .worker.js, and plugin-host-web. The libraries for the web come from
# scripts/web-deps.sh, which builds them once into a cache outside the tree
# and prints their prefix last. Emscripten's tools need Debian's own node
# modules.
web: deps
	@set -e; prefix=""; \
	if [ -f scripts/web-deps.sh ]; then prefix=$$(bash scripts/web-deps.sh | tail -n 1); fi; \
	NODE_PATH=/usr/share/nodejs emcmake cmake -S . -B $(WEB_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DKELMORA_WEB_DEPS="$$prefix" >/dev/null; \
	NODE_PATH=/usr/share/nodejs cmake --build $(WEB_BUILD) -j $(JOBS)

# Serves the demo page (host/web/demo) on 127.0.0.1 and prints its address:
# an edit of the demo recording in the browser, with the result to download.
WEB_DEMO_PORT ?= 8028
web-demo: web
	@[ -s $(BUILD)/demo/html5fs/persistent/demo_recording.webm ] || $(MAKE) demo
	node host/web/web_demo.mjs $(WEB_BUILD) $(BUILD)/demo/html5fs/persistent $(WEB_DEMO_PORT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(WEB_BUILD)
