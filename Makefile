# The two set-up commands: `make run` and `make test`. Both install what is missing first.
#   build/      the test build: every test, the benchmarks, and the program with its test hooks
#   build-run/  the three programs users run (quorvane, quorvane-mcp and the quorvane-keeper they
#               start), nothing else, no test hooks
BUILD_DIR ?= build
RUN_BUILD_DIR ?= build-run
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# A Node.js that scripts/ensure-node.sh installed comes before the one on PATH.
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

.PHONY: all deps ui-deps configure build run-build run test bench clean format

all: build

# npm ci in folder $(1), again only when its lock file is newer than what was installed. Run by
# the user's own npm, with their own settings (~/.npmrc: a proxy, a mirror, a CA file).
npm_ci = cd $(1) && if [ ! -f node_modules/.package-lock.json ] || \
  [ package-lock.json -nt node_modules/.package-lock.json ]; then \
  npm ci --no-audit --no-fund --loglevel=error; fi

# The Debian packages, a recent Node.js, and the Node packages two tests drive: the MCP SDK of
# the bridge's SDK client test and the ajv of the schema cross-check (so they need no network).
deps:
	@bash scripts/install-deps.sh
	@$(call npm_ci,tests/bridge/sdk)
	@$(call npm_ci,tests/protocol/ajv)

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORVANE_TEST_HOOKS=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run-build: deps
	@cmake -S . -B $(RUN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORVANE_TEST_HOOKS=OFF \
	  -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(RUN_BUILD_DIR) -j $(JOBS) --target quorvane quorvane-mcp

# A running Quorvane needs no display of this run's: the program hands over to it and says so.
# Without a display the script ends with `make`: on its signals, and on its death (SIGKILL too),
# of which the script learns by SIGTERM.
run: run-build
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ] || bash scripts/instance-running.sh; then \
	  exec $(RUN_BUILD_DIR)/quorvane; \
	else \
	  echo "No display here: starting Quorvane on a virtual X server (Xvfb) nobody sees."; \
	  echo "Stop it with Ctrl-C."; \
	  exec setpriv --pdeathsig TERM -- \
	    bash scripts/run-without-display.sh $(RUN_BUILD_DIR)/quorvane; \
	fi

# The front end's own tests (Vitest) run with the rest.
test: build ui-deps
	@cmake --build $(BUILD_DIR) --target format-check
	@cd ui && npm test --silent
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The front end's packages, installed again only when the lock file changed.
ui-deps: deps
	@$(call npm_ci,ui)

bench: build run-build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; QUORVANE_BENCH_PROGRAM=$(CURDIR)/$(RUN_BUILD_DIR)/quorvane $$b; done

clean:
	@rm -rf $(BUILD_DIR) $(RUN_BUILD_DIR)

# The files the format check reads: not the Node packages set-up installs under tests/.
format:
	@find src tests bench -name node_modules -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print | \
	  xargs clang-format -i
