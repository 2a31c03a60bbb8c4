# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON

ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# A sanitizer report ends the test that hit it (the builds also stop on the first report).
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: bootstrap configure build test faults run bench package clean asan fuzz lint

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The fault matrix (also part of `make test`): prints its table at the end.
faults: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostrel_faults_test
	$(BUILD_DIR)/test/cmd/ostrel/ostrel_faults_test

run: build
	scripts/run-dev $(BUILD_DIR)

bench: build
	scripts/run-bench $(BUILD_DIR)

# The Debian package: $(BUILD_DIR)/ostrel_<version>_<arch>.deb
package: build
	cmake --build $(BUILD_DIR) --target package

# The house style and the checks of .clang-tidy over every source (uses the build's compile
# commands).
lint: configure
	JOBS=$(JOBS) scripts/lint $(BUILD_DIR)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (g++), in its own tree.
asan: bootstrap
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# The libFuzzer targets (clang-14), in their own tree, each run for FUZZ_SECONDS.
fuzz: bootstrap
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	$(SANITIZER_ENV) scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
