# Quick start:
#   make run    builds and runs the server (port 2002, FIFO /var/lock/teskimgnetctl; as root)
#   make test   builds everything and runs every test
# Arguments for the server: make run ARGS=0

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
ARGS ?=

.PHONY: all deps configure build run test clean

all: build

deps:
	@scripts/ensure-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/teskimgnetsrv $(ARGS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

clean:
	rm -rf $(BUILD)
