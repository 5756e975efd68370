# zuvo: network-boot firmware as a UEFI application.
#   make        build build/zuvo.efi
#   make check  host unit tests and end-to-end tests under QEMU+OVMF
#   make run    boot zuvo.efi under QEMU+OVMF on a closed demo network
#   make fuzz   every fuzz target for FUZZ_SECONDS (default 60) or FUZZ_RUNS inputs each, in parallel
#   make bench  download and boot benchmarks against OVMF and GRUB (bench/RESULTS.md)
.PHONY: all efi host check unit e2e fuzz fuzz-build run bench setup clean

JOBS ?= $(shell nproc)

all: efi

setup:
	@scripts/setup

efi: setup
	@cmake -S . -B build/efi -G Ninja -DZUVO_TARGET=efi \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/efi-toolchain.cmake >/dev/null
	@ninja -C build/efi
	@cp build/efi/zuvo.efi build/zuvo.efi

host: setup
	@cmake -S . -B build/host -G Ninja -DZUVO_TARGET=host -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@ninja -C build/host

unit: host
	@cd build/host && ctest -j$(JOBS) --output-on-failure

e2e: efi
	@python3 tests/e2e/run.py -j $(JOBS)

fuzz-build: setup
	@cmake -S . -B build/fuzz -G Ninja -DZUVO_TARGET=fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@ninja -C build/fuzz

fuzz: fuzz-build
	@scripts/fuzz

check: setup
	@scripts/check

run: efi
	@scripts/run

bench: efi
	@scripts/setup --bench
	@bench/download
	@bench/boot

clean:
	rm -rf build
