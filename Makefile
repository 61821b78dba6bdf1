# make run   installs what is missing, builds everything and starts the program
# make test  installs what is missing, builds and runs every test
# make bench runs the benchmarks
# make package FRPC=/path/to/frpc [KEY=minisign.key] [URL=https://…]
#            makes the Linux installer, its signature and its update manifest in build/package/
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench package clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-program $(BUILD)

test: build
	@scripts/run-tests $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

package: build
	@test -n "$(FRPC)" || { echo "make package: name the frpc to ship with FRPC=/path/to/frpc (see README)" >&2; exit 2; }
	@scripts/package --program $(BUILD)/src/shell/tovrin-kavel-connect --frpc "$(FRPC)" \
		$(if $(KEY),--key "$(KEY)") $(if $(URL),--url "$(URL)") --out $(BUILD)/package

clean:
	rm -rf $(BUILD)
