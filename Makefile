# Touch controller updater: one entry point for set-up, builds, runs and tests.
#   make run     set up, build, and run the updater end to end in QEMU
#   make test    set up, build, and run every test
#   make build   build the signed image and the host tools, and the platform
#                firmware that processes capsules on disk (once)
#   make bench   the performance benchmark: device time against its floor and
#                as a capsule against the application's,
#                host cost of a whole simulated update, the image's size
#   make pictures  the README's pictures (docs/pictures/), drawn from a simulated run
SHELL := /bin/bash
.DEFAULT_GOAL := build

HOST_BUILD := build/host
SAN_BUILD := build/host-sanitize
JOBS ?= 2

.PHONY: setup build image host firmware run run-chain test test-chain test-host test-host-plain test-host-sanitize test-fuzz test-platform test-qemu test-secureboot bench pictures clean

setup:
	@scripts/setup.sh

# PACKAGE=FILE builds the image around another package text (touchfw check
# must pass it); the image build runs the host tools, so they come first.
PACKAGE ?= packages/reference/reference.pkg
image: setup host
	@PACKAGE="$(PACKAGE)" scripts/build-image.sh

host: setup
	@scripts/cmake-dir.sh $(HOST_BUILD) .
	@cmake -S . -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(HOST_BUILD) -j $(JOBS) -- --no-print-directory

# The platform firmware (scripts/ovmf-platform.sh): an OVMF carrying the
# simulated platform, TouchFmpDxe and the ESRT, processing capsules on disk;
# built again only when what it is built from changed.
firmware: setup
	@scripts/ovmf-platform.sh

build: image host firmware

# FIRMWARE=debug boots the DEBUG OVMF; DEVICE names another controller
# description (JSON) for the simulator.
FIRMWARE ?= debian
DEVICE ?= packages/reference-controller.json
# The description is checked before the image is built (scripts/run.sh).
# CHAIN=1 runs the fwupd delivery chain instead (make run-chain).
CHAIN ?=
run: setup host
	@if [ "$(CHAIN)" = 1 ]; then $(MAKE) --no-print-directory run-chain; \
	 else PACKAGE="$(PACKAGE)" scripts/run.sh --firmware "$(FIRMWARE)" --device "$(DEVICE)"; fi

# The fwupd delivery chain, to watch (scripts/chain-run.sh): fwupd in Linux
# installs the reference cabinet, the platform firmware applies its capsule
# on the next boot, fwupd reads the result.
run-chain: build
	@scripts/chain-run.sh

# The host tests run twice: as built, and under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test-host: test-host-plain test-host-sanitize

test-host-plain: host
	@ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(JOBS)

test-host-sanitize: setup
	@scripts/cmake-dir.sh $(SAN_BUILD) .
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOUCH_SANITIZE=ON >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target host_tests -- --no-print-directory
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The libFuzzer targets (clang, AddressSanitizer), a few seconds each.
FUZZ_SECONDS ?= 4
test-fuzz: setup
	@scripts/fuzz.sh $(FUZZ_SECONDS)

# A platform's build of the application and the FMP driver from the README's
# own DSC and FDF lines, in a scratch EDK II workspace (tests/platform/build.sh).
test-platform: setup host
	@tests/platform/build.sh

# The end-to-end boots in OVMF: the rows of tests/qemu/scenarios.py, run by
# tests/qemu/run.py (every test image built first, then JOBS boots at a time).
test-qemu: image host
	@PACKAGE="$(PACKAGE)" tests/qemu/run.py --jobs $(JOBS)

# The fwupd delivery chain alone, on the platform firmware: fwupd in Linux
# installs the cabinet, the firmware applies its capsule on the next boot,
# fwupd reads the result (make test-qemu runs it too).
test-chain: image host
	@PACKAGE="$(PACKAGE)" tests/qemu/run.py --only chain --jobs $(JOBS)

# Secure Boot alone (test-qemu runs it too): keys enrolled, signed image runs,
# unsigned and tampered ones are refused (tests/qemu/secure-boot.sh runs the same).
test-secureboot: image host
	@tests/qemu/run.py --only secure-boot --jobs $(JOBS)

# Every stage, the set-up first, each logged to build/test-logs/, and one
# summary at the end (TEST_VERBOSE=1 shows every stage's output as it comes).
test:
	@scripts/test-all.sh

# Device time of the reference update against its floor and as a capsule
# against the application's, the host cost of a whole simulated update
# (Google Benchmark, callgrind) and the image's size, side by side
# (tests/bench/run.sh).
bench: image host
	@tests/bench/run.sh

# The reference update's timeline, as the README shows it: the SVG that
# touchfw simulate draws and a PNG of it (rsvg-convert, from librsvg2-bin).
PICTURES := docs/pictures
pictures: host
	@mkdir -p $(PICTURES)
	@build/touchfw simulate packages/reference/reference.pkg --quiet --timeline $(PICTURES)/reference-timeline.svg >/dev/null
	@rsvg-convert --format png --output $(PICTURES)/reference-timeline.png $(PICTURES)/reference-timeline.svg
	@echo "pictures: $(PICTURES)/reference-timeline.svg, $(PICTURES)/reference-timeline.png"

clean:
	rm -rf build
