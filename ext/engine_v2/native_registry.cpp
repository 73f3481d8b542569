// The kernels the native path runs itself, found by identity once per process, and the checks of
// the element-wise ones against numpy; the node classes it reads.
#include "engine_v2/native_registry.hpp"

#include "core/engine/elementwise.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kx::native {
namespace {

using ke::Kind;
using ke::Op;

// How far the engine's version of an element-wise operation is checked against numpy's
// (numpy may use vectorised loops of its own for these on some processors).
enum class Check : std::uint8_t { None, Extreme, Power, Transcendental };

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

// Whether `mine` gives numpy's float64 results bit for bit on `xs` and `ys`: as arrays of
// every length up to 40 (numpy's vectorised body and its tail), and against each of `ys`
// and `xs` given as a plain number (numpy's loops for a scalar operand).
template <class F, class G>
bool agrees_binary(py::module_& np, const char* name, F mine, const std::vector<double>& xs,
                   const std::vector<double>& ys, G mine_by_number) {
    kx::QuietFloatingPoint quiet;  // numpy silenced for the checks
    py::object ufunc = np.attr(name);
    // Pairs (xs[k], ys[k mod len(ys)]) from several starting points, in arrays of each length.
    const size_t total = xs.size();
    for (py::ssize_t n = 1; n <= 40; ++n) {
        for (size_t start = 0; start < std::min<size_t>(total, 9); ++start) {
            std::vector<double> x(n), y(n);
            for (py::ssize_t i = 0; i < n; ++i) {
                const size_t k = (start + (size_t)i) % total;
                x[i] = xs[k];
                y[i] = ys[k % ys.size()];
            }
            py::array_t<double> xa(n, x.data()), ya(n, y.data());
            py::array_t<double> got = ufunc(xa, ya);
            for (py::ssize_t i = 0; i < n; ++i)
                if (!same(mine(x[i], y[i]), got.data()[i])) return false;
        }
    }
    {
        std::vector<double> y(total);
        for (size_t k = 0; k < total; ++k) y[k] = ys[k % ys.size()];
        py::array_t<double> xa((py::ssize_t)total, xs.data()), ya((py::ssize_t)total, y.data());
        py::array_t<double> got = ufunc(xa, ya);
        for (size_t k = 0; k < total; ++k)
            if (!same(mine(xs[k], y[k]), got.data()[k])) return false;
    }
    py::array_t<double> xa((py::ssize_t)xs.size(), xs.data()), ya((py::ssize_t)ys.size(), ys.data());
    for (double b : ys) {
        py::array_t<double> got = ufunc(xa, py::float_(b));
        for (size_t i = 0; i < xs.size(); ++i)
            if (!same(mine_by_number(xs[i], b), got.data()[i])) return false;
    }
    for (double a : xs) {
        py::array_t<double> got = ufunc(py::float_(a), ya);
        for (size_t i = 0; i < ys.size(); ++i)
            if (!same(mine(a, ys[i]), got.data()[i])) return false;
    }
    return true;
}

bool agrees_extreme(py::module_& np, const char* name, double (*mine)(double, double)) {
    // Every pairing of these values at every position: ties of +0 and -0 among them.
    std::vector<double> xs, ys;
    const double values[] = {0.0, -0.0, 1.0, -1.0, (double)NAN, (double)INFINITY, -(double)INFINITY, 0.5};
    for (int shift = 0; shift < 8; ++shift)
        for (int i = 0; i < 8; ++i) {
            xs.push_back(values[i]);
            ys.push_back(values[(i + shift) % 8]);
        }
    return agrees_binary(np, name, mine, xs, ys, mine);
}

template <class F>
bool agrees_power(py::module_& np, const char* name, F mine, double (*mine_by_number)(double, double)) {
    std::vector<double> x;
    for (int i = -300; i <= 300; ++i) {
        x.push_back(i / 37.0);
        x.push_back(std::ldexp(1.0 + i / 512.0, i / 8));
    }
    for (double special : {0.0, -0.0, 1e-300, 1e300, (double)NAN, (double)INFINITY, -(double)INFINITY})
        x.push_back(special);
    const std::vector<double> y = {2.0, 0.5, -1.0, 3.0, 1.5, -0.5, 0.0, 1.0, 10.0, -2.0, 1.0 / 3.0, (double)NAN};
    return agrees_binary(np, name, mine, x, y, mine_by_number);
}

// Whether std::log / std::exp give numpy's float64 results on a probe set.
bool agrees_unary(py::module_& np, const char* name, double (*mine)(double)) {
    kx::QuietFloatingPoint quiet;  // numpy silenced for the checks
    std::vector<double> x;
    for (int i = -4000; i <= 4000; ++i) {
        x.push_back(i / 37.0);
        x.push_back(std::ldexp(1.0 + (i % 512) / 512.0, i / 16));
    }
    for (double special : {0.0, -0.0, 1e-300, 1e300, (double)NAN, (double)INFINITY, -(double)INFINITY})
        x.push_back(special);
    py::array_t<double> xa((py::ssize_t)x.size(), x.data());
    py::array_t<double> got = np.attr(name)(xa);
    for (size_t i = 0; i < x.size(); ++i)
        if (!same(mine(x[i]), got.data()[i])) return false;
    return true;
}

// Whether the core kernel K of an operation gives numpy's values (see the checks below).
template <Check C, class K>
bool agrees(py::module_& np, const char* name) {
    if constexpr (C == Check::Power)
        return agrees_power(np, name, K{}, K::by_number);
    else if constexpr (C == Check::Extreme)
        return agrees_extreme(np, name, [](double x, double y) { return K{}(x, y); });
    else if constexpr (C == Check::Transcendental)
        return agrees_unary(np, name, [](double v) { return K{}(v); });
    else
        return true;
}

// An element-wise row: how its kernel runs, and its check against numpy.
struct Row {
    KernelSpec spec;
    Check check;
    bool (*agrees)(py::module_& np, const char* name);  // its check against numpy
};

}  // namespace

const Registry& Registry::get() {
    static kx::MadeOnce<Registry*> registry;
    return *registry.get([] { return new Registry(); });  // process lifetime
}

Registry::Registry() {
    auto add = [&](py::handle f, KernelSpec spec, Check check = Check::None, Agrees agrees = nullptr,
                   const char* name = "") {
        f.inc_ref();  // kept alive for the process: identity is the key
        kernels_[f.ptr()] = Entry{spec, agrees, name, check == Check::None ? Verdict::Agrees : Verdict::Unchecked};
    };
    // The element-wise table: each kernel found (its module may be missing while the package
    // is only partly built) and, where numpy's result depends on its own loops, checked at
    // its first use.  An alias is registered as its operation's row.
    static const Row rows[] = {
#define KESTRIUM_ROW(op, kind, output, kernel, check, ...)                    \
    Row{KernelSpec{Kind::kind, Op::op, ke::ElementOut::output}, Check::check, \
        &agrees<Check::check, ke::kernels::kernel>},
        KESTRIUM_ELEMENTWISE_OPS(KESTRIUM_ROW)
#undef KESTRIUM_ROW
    };
    auto elementwise = [&](Op op, const char* module, const char* name) {
        py::object kernel = optional_attr(module, name);
        if (!kernel) return;
        for (const Row& row : rows)
            if (row.spec.op == op) add(kernel, row.spec, row.check, row.agrees, name);
    };
#define KESTRIUM_REGISTER(op, kind, output, kernel, check, module, name) elementwise(Op::op, module, name);
#define KESTRIUM_REGISTER_ALIAS(op, module, name) elementwise(Op::op, module, name);
    KESTRIUM_ELEMENTWISE_OPS(KESTRIUM_REGISTER)
    KESTRIUM_ELEMENTWISE_ALIASES(KESTRIUM_REGISTER_ALIAS)
#undef KESTRIUM_REGISTER
#undef KESTRIUM_REGISTER_ALIAS
    if (py::object rolling = optional_module("kestrium.rolling")) {
#define KESTRIUM_REGISTER_ONE(op, function, output, name, ...) \
    add(rolling.attr(name), KernelSpec{Kind::Window, Op::op});
#define KESTRIUM_REGISTER_PAIR(op, function, name, ...) add(rolling.attr(name), KernelSpec{Kind::WindowPair, Op::op});
        KESTRIUM_WINDOW_ONE_OPS(KESTRIUM_REGISTER_ONE)
        KESTRIUM_WINDOW_PAIR_OPS(KESTRIUM_REGISTER_PAIR)
#undef KESTRIUM_REGISTER_ONE
#undef KESTRIUM_REGISTER_PAIR
    }

    py::module_ transect = py::module_::import("kestrium.transect");
#define KESTRIUM_REGISTER_TRANSECT(kernel, name, pure)                                    \
    if (py::hasattr(transect, name)) {                                                    \
        transect_[py::object(transect.attr(name)).release().ptr()] = kcs::Kernel::kernel; \
        if (pure) pure_transect_.insert(transect.attr(name).ptr());                       \
    }
    KESTRIUM_CROSS_SECTION_KERNELS(KESTRIUM_REGISTER_TRANSECT)
#undef KESTRIUM_REGISTER_TRANSECT
}

const KernelSpec* Registry::find(py::handle func) const {
    auto it = kernels_.find(func.ptr());
    if (it == kernels_.end()) return nullptr;
    Entry& entry = it->second;
    if (entry.verdict == Verdict::Unchecked) {
        py::module_ np = py::module_::import("numpy");
        entry.verdict = entry.agrees(np, entry.name) ? Verdict::Agrees : Verdict::Differs;
    }
    return entry.verdict == Verdict::Agrees ? &entry.spec : nullptr;
}

std::optional<kcs::Kernel> Registry::transect(py::handle func) const {
    auto it = transect_.find(unwrap(func).ptr());
    if (it == transect_.end()) return std::nullopt;
    return it->second;
}

py::handle Registry::unwrap(py::handle func) {
    if (exact_type(func, KX_CACHED_ATTR("functools", "partial"))) return func.attr("func");
    return func;
}

const Classes& Classes::get() {
    static kx::MadeOnce<Classes*> made;  // the classes' modules may be imported here
    return *made.get([] {
        auto* c = new Classes();
        auto attr = [](const char* module, const char* name) {
            return py::object(py::module_::import(module).attr(name)).release();
        };
        c->leaf = attr("kestrium.ruva", "_Factor");
        c->unary_transect = attr("kestrium.transect", "UnaryCrossSectionalFactor");
        c->combined_transect = attr("kestrium.transect", "CombinedCrossSectionalFactor");
        c->fixed = attr("kestrium.fix", "FixedFactor");
        c->np_bool = attr("numpy", "bool_");
        c->np_float64 = attr("numpy", "float64");
        c->np_int64 = attr("numpy", "int64");
        c->partial = attr("functools", "partial");
        return c;
    });
}

}  // namespace kx::native
