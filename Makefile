# Quick start:
#   make run       builds only the server, quietly, and runs it (port 2002, FIFO
#                  /var/lock/teskimgnetctl; as root) until Ctrl-C
#   make programs  the programs and the Python package only: server, publish, grab, hub, web
#   make           all of that, and the tests, benchmarks and (with clang) fuzzers
#   make test      builds everything and runs every test
# Arguments for the server: make run ARGS=0

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
ARGS ?=

.PHONY: all deps configure build programs run test clean

all: build

deps:
	@scripts/ensure-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target programs

# exec: no shell stays between make and the script, so that Ctrl-C ends the run as quietly as it ends
# the server.
run:
	@CMAKE_ARGS="$(CMAKE_ARGS)" exec scripts/make-run.sh "$(BUILD)" "$(JOBS)" $(ARGS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

clean:
	rm -rf $(BUILD)
