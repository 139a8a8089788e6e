# The two commands of the README. Both install what they need first, and both use one optimised
# build with debug information in build/, so what the tests test is what `make run` runs.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of its own.
ASAN_DIR ?= build-asan
SANITIZERS = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all \
             -fno-omit-frame-pointer

.PHONY: all bootstrap configure build run test test-asan bench clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/Murvale

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR)

test-asan: bootstrap
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMURVALE_BUILD_BENCH=OFF \
		-DCMAKE_CXX_FLAGS="$(SANITIZERS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZERS)" >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		UBSAN_OPTIONS=print_stacktrace=1 bash scripts/run-tests.sh $(ASAN_DIR)

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@bash scripts/run-bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
