# Convenience targets over CMake.
BUILD ?= build/release
ASAN_BUILD ?= build/asan
JOBS ?= $(shell nproc)

.PHONY: all build demo test test-asan test-tsan bench fuzz clean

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

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Asan
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/tolvo_bench

clean:
	rm -rf build

# The parallel run and the two threads of one file under ThreadSanitizer.
TSAN_BUILD ?= build/tsan
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/tolvo_tests --gtest_filter='CliParallel.*:CliConventions.*:CliSignals.*:ApiThreads.*:Pipeline.*'
