"""The element-wise core kernels (core/func/elementwise.hpp) against the numpy functions they stand for.

The evaluation engine calls these kernels directly in place of numpy's sign, log, exp, minimum,
maximum, fmin, fmax, equal and where, so they are compiled here into a small shared library and
compared with numpy on bool / int64 / float64 columns, NaN positions, strides and broadcast numbers.
"""

import ctypes
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAN = np.nan

DRIVER = r"""
#include <cstdint>
#include "core/func/elementwise.hpp"
namespace k = kestrium::func;
using i64 = std::int64_t;
using ix = std::ptrdiff_t;
extern "C" {
void as_float_b(const bool* x, ix s, ix n, double* o) { k::as_float(x, s, n, o); }
void as_float_i(const i64* x, ix s, ix n, double* o) { k::as_float(x, s, n, o); }
void sign_i(const i64* x, ix s, ix n, i64* o) { k::sign(x, s, n, o); }
void sign_d(const double* x, ix s, ix n, double* o) { k::sign(x, s, n, o); }
void log_d(const double* x, ix s, ix n, double* o) { k::log(x, s, n, o); }
void exp_d(const double* x, ix s, ix n, double* o) { k::exp(x, s, n, o); }
#define BINARY(name)                                                                                   \
    void name##_ddd(const double* a, ix sa, const double* b, ix sb, ix n, double* o) {               \
        k::name<double>(a, sa, b, sb, n, o);                                                         \
    }                                                                                                \
    void name##_idd(const i64* a, ix sa, const double* b, ix sb, ix n, double* o) {                  \
        k::name<double>(a, sa, b, sb, n, o);                                                         \
    }                                                                                                \
    void name##_iii(const i64* a, ix sa, const i64* b, ix sb, ix n, i64* o) {                        \
        k::name<i64>(a, sa, b, sb, n, o);                                                            \
    }                                                                                                \
    void name##_bbb(const bool* a, ix sa, const bool* b, ix sb, ix n, bool* o) {                     \
        k::name<bool>(a, sa, b, sb, n, o);                                                           \
    }
BINARY(minimum)
BINARY(maximum)
BINARY(fmin)
BINARY(fmax)
void equal_ddb(const double* a, ix sa, const double* b, ix sb, ix n, bool* o) { k::equal(a, sa, b, sb, n, o); }
void equal_idb(const i64* a, ix sa, const double* b, ix sb, ix n, bool* o) { k::equal(a, sa, b, sb, n, o); }
void equal_iib(const i64* a, ix sa, const i64* b, ix sb, ix n, bool* o) { k::equal(a, sa, b, sb, n, o); }
void equal_bbb(const bool* a, ix sa, const bool* b, ix sb, ix n, bool* o) { k::equal(a, sa, b, sb, n, o); }
void where_bddd(const bool* c, ix sc, const double* a, ix sa, const double* b, ix sb, ix n, double* o) {
    k::where<double>(c, sc, a, sa, b, sb, n, o);
}
void where_dddd(const double* c, ix sc, const double* a, ix sa, const double* b, ix sb, ix n, double* o) {
    k::where<double>(c, sc, a, sa, b, sb, n, o);
}
void where_iidd(const i64* c, ix sc, const i64* a, ix sa, const double* b, ix sb, ix n, double* o) {
    k::where<double>(c, sc, a, sa, b, sb, n, o);
}
void where_biii(const bool* c, ix sc, const i64* a, ix sa, const i64* b, ix sb, ix n, i64* o) {
    k::where<i64>(c, sc, a, sa, b, sb, n, o);
}
}
"""

CODES = {"b": np.bool_, "i": np.int64, "d": np.float64}


def _compiler():
    cache = ROOT / "build" / "CMakeCache.txt"
    if cache.exists():
        match = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache.read_text(), re.M)
        if match and pathlib.Path(match.group(1)).exists():
            return match.group(1)
    return shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    compiler = _compiler()
    if compiler is None:
        pytest.skip("no C++ compiler")
    folder = tmp_path_factory.mktemp("core")
    source = folder / "driver.cpp"
    source.write_text(DRIVER)
    library = folder / "driver.so"
    subprocess.run(
        [
            compiler,
            "-std=c++20",
            "-O2",
            "-ffp-contract=off",
            "-fno-fast-math",
            "-shared",
            "-fPIC",
            "-I",
            str(ROOT),
            str(source),
            "-o",
            str(library),
        ],
        check=True,
    )
    return ctypes.CDLL(str(library))


def call(lib, name, out_dtype, n, *operands):
    """Calls name(ptr, step, ..., n, out) where each operand is (array view, step in elements)."""
    out = np.empty(n, dtype=out_dtype)
    args = []
    for array, step in operands:
        args += [ctypes.c_void_p(array.ctypes.data), ctypes.c_ssize_t(step)]
    getattr(lib, name)(*args, ctypes.c_ssize_t(n), ctypes.c_void_p(out.ctypes.data))
    return out


def column(code, seed, length=16, nan_at=()):
    rng = np.random.default_rng(seed)
    base = rng.integers(-3, 4, length)
    if code == "b":
        return base > 0
    if code == "i":
        return base.astype(np.int64)
    values = base + rng.choice([0.0, 0.5, -0.25], length)
    values[list(nan_at)] = NAN
    values[1] = -0.0 if length > 1 else values[0]
    return values


def strided(values):
    """A strided view of the values and its step in elements."""
    spread = np.repeat(values, 2)
    return spread, 2


def assert_same(actual, expected):
    assert actual.dtype == expected.dtype
    np.testing.assert_array_equal(actual, expected)


NAN_AT = [(), (0,), (7, 8), (15,)]


@pytest.mark.parametrize("code", ["b", "i"])
def test_as_float(lib, code):
    x = column(code, 1)
    spread, step = strided(x)
    assert_same(call(lib, "as_float_" + code, np.float64, len(x), (spread, step)), x.astype(float))


@pytest.mark.parametrize("nan_at", NAN_AT)
def test_unary_float_kernels(lib, nan_at):
    x = column("d", 2, nan_at=nan_at)
    x[3], x[4] = np.inf, -np.inf
    spread, step = strided(x)
    assert_same(call(lib, "sign_d", np.float64, len(x), (spread, step)), np.sign(x))
    # numpy's own vectorised log/exp (AVX-512 builds) may differ from libm in the last bits.
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        np.testing.assert_allclose(call(lib, "log_d", np.float64, len(x), (spread, step)), np.log(x), rtol=1e-14)
        big = x * 300.0
        np.testing.assert_allclose(
            call(lib, "exp_d", np.float64, len(x), (np.repeat(big, 2), 2)), np.exp(big), rtol=1e-14
        )


def test_sign_of_integers(lib):
    x = column("i", 3)
    assert_same(call(lib, "sign_i", np.int64, len(x), (x, 1)), np.sign(x))


@pytest.mark.parametrize("name", ["minimum", "maximum", "fmin", "fmax"])
@pytest.mark.parametrize("codes", ["ddd", "idd", "iii", "bbb"])
@pytest.mark.parametrize("nan_at", NAN_AT)
def test_extremes(lib, name, codes, nan_at):
    a = column(codes[0], 4, nan_at=nan_at)
    b = column(codes[1], 5, nan_at=(nan_at[::-1][:1] + (10,)) if codes[1] == "d" else ())
    expected = getattr(np, name)(a, b)
    out_dtype = CODES[codes[2]]
    spread, step = strided(a)
    assert_same(call(lib, f"{name}_{codes}", out_dtype, len(a), (spread, step), (b, 1)), expected)


@pytest.mark.parametrize("name", ["minimum", "maximum", "fmin", "fmax"])
@pytest.mark.parametrize("number", [0.5, NAN, -np.inf])
def test_extremes_against_a_broadcast_number(lib, name, number):
    a = column("d", 6, nan_at=(2,))
    scalar = np.array([number])
    expected = getattr(np, name)(a, number)
    assert_same(call(lib, name + "_ddd", np.float64, len(a), (a, 1), (scalar, 0)), expected)
    expected = getattr(np, name)(number, a)
    assert_same(call(lib, name + "_ddd", np.float64, len(a), (scalar, 0), (a, 1)), expected)


@pytest.mark.parametrize("codes", ["ddb", "idb", "iib", "bbb"])
@pytest.mark.parametrize("nan_at", NAN_AT)
def test_equal(lib, codes, nan_at):
    a = column(codes[0], 7, nan_at=nan_at)
    b = column(codes[1], 7, nan_at=nan_at)  # same seed: many equal pairs, NaN against NaN
    b = b.copy()
    b[::3] = b[::3] if codes[1] == "b" else b[::3] + 1
    spread, step = strided(b)
    assert_same(call(lib, "equal_" + codes, np.bool_, len(a), (a, 1), (spread, step)), np.equal(a, b))


@pytest.mark.parametrize("codes", ["bddd", "dddd", "iidd", "biii"])
@pytest.mark.parametrize("nan_at", NAN_AT)
def test_where(lib, codes, nan_at):
    condition = column(codes[0], 8, nan_at=nan_at)
    a = column(codes[1], 9)
    b = column(codes[2], 10, nan_at=(5,))
    expected = np.where(condition, a, b)
    spread, step = strided(condition)
    got = call(lib, "where_" + codes, CODES[codes[3]], len(a), (spread, step), (a, 1), (b, 1))
    assert_same(got, expected)


def test_where_with_broadcast_numbers(lib):
    condition = np.array([1.0, 0.0, NAN, -0.0])
    one, zero = np.array([1.0]), np.array([0.0])
    got = call(lib, "where_dddd", np.float64, 4, (condition, 1), (one, 0), (zero, 0))
    assert_same(got, np.where(condition, 1.0, 0.0))
    assert got.tolist() == [1.0, 0.0, 1.0, 0.0]  # NaN counts as true


def test_reversed_view(lib):
    a = column("d", 11, nan_at=(3,))
    b = column("d", 12)
    reversed_a = a[::-1].copy()
    # Start at the last element and walk backwards with a negative step.
    last = reversed_a[len(a) - 1 :]
    out = np.empty(len(a))
    lib.fmax_ddd(
        ctypes.c_void_p(last.ctypes.data),
        ctypes.c_ssize_t(-1),
        ctypes.c_void_p(b.ctypes.data),
        ctypes.c_ssize_t(1),
        ctypes.c_ssize_t(len(a)),
        ctypes.c_void_p(out.ctypes.data),
    )
    assert_same(out, np.fmax(a, b))
