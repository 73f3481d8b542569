PYTHON ?= python3
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)$(if $(PYTHONPATH),:$(PYTHONPATH))

# cmake and ninja are the ones requirements.txt installs into $(PYTHON)'s environment, so a
# virtual environment works without being activated and nothing needs to be on PATH (PATH is
# the fall-back when the packages are missing).  Expanded when `build` runs, after the install.
python_tool = $(shell $(PYTHON) -c 'import os, $(1); print(os.path.join($(1).$(2), "$(1)"))' 2>/dev/null || echo $(1))
CMAKE = $(call python_tool,cmake,CMAKE_BIN_DIR)
NINJA = $(call python_tool,ninja,BIN_DIR)

.PHONY: deps build test test-all check-browser demo bench clean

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

# Renders every analysis figure in headless Chromium (apt-get install -y chromium).
check-browser: build
	$(PYTHON) tests/browser_check.py $(if $(SCREENSHOT),--screenshot $(SCREENSHOT))

demo: build
	$(PYTHON) examples/quickstart.py

bench: build
	@for f in benchmarks/bench_*.py; do echo "== $$f"; $(PYTHON) $$f || exit 1; done

clean:
	rm -rf build build.log
	find kestrium -name '*.so' -delete
