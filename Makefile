# Convenience targets over CMake.
BUILD ?= build/release
ASAN_BUILD ?= build/asan
JOBS ?= $(shell nproc)

.PHONY: all build demo test test-asan test-tsan bench fuzz clean test-packages web

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# Compresses and extracts a demo recording that the project synthesizes.
demo: build
	@mkdir -p $(BUILD)/demo
	$(BUILD)/make_demo_wav $(BUILD)/demo/demo.wav 8
	cp $(BUILD)/demo/demo.wav $(BUILD)/demo/original.wav
	$(BUILD)/tolvo -p $(BUILD)/demo/demo.wav
	rm $(BUILD)/demo/demo.wav
	$(BUILD)/tolvo -x -p $(BUILD)/demo/demo.tvo
	@ls -l $(BUILD)/demo/original.wav $(BUILD)/demo/demo.tvo
	cmp $(BUILD)/demo/original.wav $(BUILD)/demo/demo.wav && echo "demo.wav restored bit for bit"

# What the GStreamer plugin and the Python module build and test with, and
# the tools the program's tests compare with, installed from Debian when
# missing (as root, as .ci/run installs its packages), so that every test
# runs instead of being left out.
TEST_PACKAGES = libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-base-apps \
  python3-dev python3-numpy python3-pytest python3-pip pybind11-dev python3-distributed flac ffmpeg

test-packages:
	@need=; for p in $(TEST_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || need="$$need $$p"; \
	done; \
	if [ -n "$$need" ]; then \
	  if [ "$$(id -u)" != 0 ]; then echo "make test needs, as root, apt-get install$$need"; exit 1; fi; \
	  echo "Installing:$$need"; \
	  export DEBIAN_FRONTEND=noninteractive; apt-get update -q && apt-get install -y -q $$need; \
	fi

test: test-packages
	$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Asan
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/tolvo_bench

# The library in WebAssembly and the page that plays and converts .tvo
# files, in one folder for any static server (needs emscripten).
WEB_BUILD ?= build/web-wasm
web:
	emcmake cmake -S web -B $(WEB_BUILD) -G Ninja
	cmake --build $(WEB_BUILD) -j $(JOBS)
	@echo "The page is in build/web: python3 -m http.server -d build/web -b 127.0.0.1 8000"

clean:
	rm -rf build

# The parallel run and the two threads of one file under ThreadSanitizer.
# The two sweeps over every setting (twenty times slower here, five minutes
# between them) stay with the other builds: the remaining pipeline tests
# code whole files on both threads, to the end and into every failure.
TSAN_BUILD ?= build/tsan
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/tolvo_tests --gtest_filter='ApiThreads.*:Handover.*:Pipeline.*:TwoThreads.*-Pipeline.GeneratedSignalsCodeAsOnOneThread:Pipeline.RecordingsCodeAsOnOneThread:TwoThreads.RecordingsCodeAsOnOneThread:TwoThreads.SignalsCodeAsOnOneThread'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/cli-tests/tolvo_cli_tests --gtest_filter='CliParallel.*:CliConventions.*:CliSignals.*:CliDelete.*'
