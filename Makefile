# The two set-up commands: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps ui-deps configure build run test bench clean format

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/quorvane ]; then \
	  exec $(BUILD_DIR)/quorvane; \
	else \
	  echo "Built everything. The desktop program is not part of the build yet;"; \
	  echo "drive the back end with the test tools under $(BUILD_DIR)/tests/tools instead."; \
	fi

test: build ui-deps
	@cmake --build $(BUILD_DIR) --target format-check
	@cd ui && npm test --silent
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The front end's packages, installed again only when the lock file changed.
ui-deps: deps
	@cd ui && if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	  npm ci --no-audit --no-fund --loglevel=error; fi

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	@rm -rf $(BUILD_DIR)

format:
	@find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i
