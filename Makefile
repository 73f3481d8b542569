PYTHON ?= python3
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)$(if $(PYTHONPATH),:$(PYTHONPATH))

# cmake and ninja are the ones requirements.txt installs into $(PYTHON)'s environment, so a
# virtual environment works without being activated and nothing needs to be on PATH (PATH is
# the fall-back when the packages are missing).  Expanded when `build` runs, after the install.
python_tool = $(shell $(PYTHON) -c 'import os, $(1); print(os.path.join($(1).$(2), "$(1)"))' 2>/dev/null || echo $(1))
CMAKE = $(call python_tool,cmake,CMAKE_BIN_DIR)
NINJA = $(call python_tool,ninja,BIN_DIR)

.PHONY: deps build test test-all test-asan lint check-browser demo bench clean

# Installs the Python dependencies once per requirements change.
.deps-stamp: requirements.txt
	$(PYTHON) -m pip install -q -r requirements.txt
	touch $@

deps: .deps-stamp

build: .deps-stamp
	$(CMAKE) -S . -B build -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) -DCMAKE_BUILD_TYPE=Release -DKESTRIUM_INPLACE=ON \
	      -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)') > build.log 2>&1 || (cat build.log; exit 1)
	$(CMAKE) --build build -j $(JOBS)

test: build
	$(PYTHON) -m pytest -q tests

test-all: build
	$(PYTHON) -m pytest -q -m '' tests

# ruff and clang-format, as CI runs them before the tests (pre-commit install runs them on each commit).
lint: .deps-stamp
	.ci/lint

# The test suite against modules built with AddressSanitizer and UndefinedBehaviorSanitizer, in
# build-asan/ (the in-place build is left alone): the package sources are copied to
# build-asan/package, the sanitized modules built into the copy (python -P: the working folder, which
# holds the in-place build, stays off the import path).  The interpreter itself is not
# instrumented, so the sanitizer runtime (then libstdc++) is preloaded; leak reports are off (the
# interpreter keeps objects until exit).  Any finding aborts the run.  The threaded evaluations
# run at their large size here (tests/engine/test_engine_threads.py).  A subset:
# make test-asan ASAN_TESTS=tests/engine/test_engine_threads.py
ASAN_DIR := $(CURDIR)/build-asan
ASAN_TESTS ?= tests
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so):$(shell $(CXX) -print-file-name=libstdc++.so)

test-asan: .deps-stamp
	mkdir -p $(ASAN_DIR)/package
	tar -c --exclude '*.so' --exclude '__pycache__' kestrium | tar -x -C $(ASAN_DIR)/package
	$(CMAKE) -S . -B $(ASAN_DIR)/cmake -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) -DCMAKE_BUILD_TYPE=Debug \
	      -DKESTRIUM_SANITIZE=ON -DKESTRIUM_INPLACE=ON -DKESTRIUM_OUTPUT_ROOT=$(ASAN_DIR)/package \
	      -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)') > $(ASAN_DIR)/build.log 2>&1 \
	      || (cat $(ASAN_DIR)/build.log; exit 1)
	$(CMAKE) --build $(ASAN_DIR)/cmake -j $(JOBS)
	LD_PRELOAD=$(ASAN_PRELOAD) ASAN_OPTIONS=detect_leaks=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH=$(ASAN_DIR)/package:$(CURDIR) \
	KESTRIUM_THREAD_STRESS=large $(PYTHON) -P -m pytest -q -p no:cacheprovider $(ASAN_TESTS)

# Renders every analysis figure in headless Chromium (apt-get install -y chromium fonts-noto-cjk); fails on
# a title drawn as missing-glyph boxes.
check-browser: build
	$(PYTHON) tests/browser_check.py $(if $(SCREENSHOT),--screenshot $(SCREENSHOT))

demo: build
	$(PYTHON) examples/quickstart.py

# The demo's report (factor_analysis.html, written by `make demo`) rendered the same way.
check-report: demo
	$(PYTHON) tests/browser_check.py --page factor_analysis.html

bench: build
	@for f in benchmarks/bench_*.py; do echo "== $$f"; $(PYTHON) $$f || exit 1; done

clean:
	rm -rf build build.log build-asan
	find kestrium -name '*.so' -delete
