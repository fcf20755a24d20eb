# Entry points. `make run` and `make test` are the two set-up commands of README.md.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz

.PHONY: setup run build test test-tsan bench fuzz format tidy clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quorvel

run: build
	./$(RELEASE_DIR)/src/quorvel --config config/default.yaml

# The full test suite under AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors.
test: setup
	./scripts/test-deps.sh
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Asan -DQUORVEL_WERROR=ON -DQUORVEL_BUILD_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) --timeout 300

test-tsan: setup
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DQUORVEL_WERROR=ON -DQUORVEL_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) --timeout 300 -L concurrency

bench: setup
	./scripts/bench-deps.sh
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# libFuzzer targets built with clang, ASan and UBSan.
fuzz: setup
	CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Asan -DQUORVEL_BUILD_TESTS=OFF \
	    -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)

format:
	find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

tidy:
	clang-tidy -p $(ASAN_DIR) $(shell find src -name '*.cpp')

clean:
	rm -rf build
