PYTHON ?= python3
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: deps build test test-all test-asan demo bench clean

# Installs the Python dependencies once per requirements change.
.deps-stamp: requirements.txt
	$(PYTHON) -m pip install -q -r requirements.txt
	touch $@

deps: .deps-stamp

build: .deps-stamp
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIUM_INPLACE=ON \
	      -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)') > build.log 2>&1 || (cat build.log; exit 1)
	cmake --build build -j $(JOBS)

test: build
	$(PYTHON) -m pytest -q tests

test-all: build
	$(PYTHON) -m pytest -q -m '' tests

# The test suite against modules built with AddressSanitizer and UndefinedBehaviorSanitizer, in
# build-asan/ (the in-place build is left alone): the package sources are copied to
# build-asan/package, the sanitized modules built into the copy (python -P: the working folder, which
# holds the in-place build, stays off the import path).  The interpreter itself is not
# instrumented, so the sanitizer runtime (then libstdc++) is preloaded; leak reports are off (the
# interpreter keeps objects until exit).  Any finding aborts the run.
ASAN_DIR := $(CURDIR)/build-asan
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so):$(shell $(CXX) -print-file-name=libstdc++.so)

test-asan: .deps-stamp
	mkdir -p $(ASAN_DIR)/package
	tar -c --exclude '*.so' --exclude '__pycache__' kestrium | tar -x -C $(ASAN_DIR)/package
	cmake -S . -B $(ASAN_DIR)/cmake -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRIUM_SANITIZE=ON \
	      -DKESTRIUM_INPLACE=ON -DKESTRIUM_OUTPUT_ROOT=$(ASAN_DIR)/package \
	      -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)') > $(ASAN_DIR)/build.log 2>&1 \
	      || (cat $(ASAN_DIR)/build.log; exit 1)
	cmake --build $(ASAN_DIR)/cmake -j $(JOBS)
	LD_PRELOAD=$(ASAN_PRELOAD) ASAN_OPTIONS=detect_leaks=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH=$(ASAN_DIR)/package:$(CURDIR) \
	$(PYTHON) -P -m pytest -q -p no:cacheprovider tests

demo: build
	$(PYTHON) examples/quickstart.py

bench: build
	@for f in benchmarks/bench_*.py; do echo "== $$f"; $(PYTHON) $$f || exit 1; done

clean:
	rm -rf build build.log build-asan
	find kestrium -name '*.so' -delete
