// Pooled memory for the numpy arrays of one evaluation.
//
// An evaluation makes tables of a few shapes over and over (the answer's columns, the days of
// each leaf, intermediates, the result), and freed large blocks come back from the system as
// fresh pages to fault in and zero.  While a PooledArrays scope is open on a thread, numpy
// allocates that thread's large array buffers from a bounded block pool (core/common/block_pool.hpp)
// through numpy's own memory-handler hook; everything else goes to numpy's default handler.
// The pages of a new large uninitialised buffer are faulted in on the worker team
// (core/common/fault_in.hpp) before numpy hands it out, rather than one after another by its
// first writer.
// The arrays stay ordinary numpy arrays that own their memory: each remembers the handler that
// made it, so it returns its block to the pool whenever it is freed, in the scope or after.
// With the memory tuning off (allocator.hpp) a scope changes nothing: numpy allocates as it does
// outside the evaluation.
#pragma once

#include "common/allocator.hpp"
#include "common/pyhelpers.hpp"
#include "core/common/block_pool.hpp"
#include "core/common/fault_in.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kx::pooled {
namespace py = pybind11;

// numpy's handler layout (numpy/ndarraytypes.h, part of its stable C API since 1.22).
struct NumpyAllocator {
    void* context;
    void* (*malloc)(void* context, std::size_t size);
    void* (*calloc)(void* context, std::size_t nelem, std::size_t elsize);
    void* (*realloc)(void* context, void* ptr, std::size_t new_size);
    void (*free)(void* context, void* ptr, std::size_t size);
};
struct NumpyHandler {
    char name[127];
    std::uint8_t version;
    NumpyAllocator allocator;
};

// Blocks of 32 MiB and more: smaller ones the C library's heap already keeps for reuse (see
// allocator.hpp), larger ones it maps afresh each time, and a long range's tables are that large
// (4000 instruments x 2500 days: 80 MiB). Up to 1 GiB is pooled, never more than the most the
// evaluations had in use at once (block_pool.hpp): a study's next call reuses what the last freed.
inline constexpr std::size_t kSmallestPooled = kLargestHeapBlock;
inline constexpr std::size_t kPoolCapacity = std::size_t(1) << 30;

class PooledArrays {
  public:
    PooledArrays() {
        State& s = state();
        if (!s.tuned) return;
        previous_ = s.set_handler(s.capsule);
        if (!previous_) throw py::error_already_set();
    }
    ~PooledArrays() {
        if (!previous_) return;
        PyObject* ours = state().set_handler(previous_);
        if (ours)
            Py_DECREF(ours);
        else
            PyErr_Clear();
        Py_DECREF(previous_);
    }
    PooledArrays(const PooledArrays&) = delete;
    PooledArrays& operator=(const PooledArrays&) = delete;

  private:
    struct State {
        PyObject* (*set_handler)(PyObject*);
        NumpyAllocator numpy;  // numpy's default allocator
        kestrium::common::BlockPool pool;
        NumpyHandler handler;
        PyObject* capsule;
        bool tuned = memory_tuning();  // read by the module that makes the State, for every module

        State(PyObject* (*set)(PyObject*), NumpyAllocator fallback)
            : set_handler(set),
              numpy(fallback),
              pool({this, &upstream_allocate, &upstream_release}, kSmallestPooled, kPoolCapacity) {
            std::memset(&handler, 0, sizeof handler);
            std::strncpy(handler.name, "kestrium_pooled", sizeof handler.name - 1);
            handler.version = 1;
            handler.allocator = {this, &pooled_malloc, &pooled_calloc, &pooled_realloc, &pooled_free};
            capsule = PyCapsule_New(&handler, "mem_handler", nullptr);
            if (!capsule) throw py::error_already_set();
        }
    };

    // One pool per process, made by the workspace module (the evaluator's module imports it) and
    // never destroyed: arrays made in a scope may be freed at any time, interpreter shutdown
    // included.  numpy calls the handler from any thread, with or without the GIL: the pool
    // guards its lists with a lock of its own, never held while Python runs.
    static State& state() {
        static kx::MadeOnce<State*> s;  // the import may let other threads run
        return *s.get([] {
            auto* found = static_cast<State*>(PyCapsule_Import(kCapsuleName, 0));
            if (!found) throw py::error_already_set();
            return found;
        });
    }

  public:
    static constexpr const char* kCapsuleName = "kestrium.engine_v2.workspace._array_memory";

    // The process's pool, for the workspace module to publish under kCapsuleName.
    static py::capsule make_shared_state() {
        py::object api = py::module_::import("numpy._core.multiarray").attr("_ARRAY_API");
        void** table = static_cast<void**>(PyCapsule_GetPointer(api.ptr(), nullptr));
        if (!table) throw py::error_already_set();
        // Slots of numpy's C API table: 304 PyDataMem_SetHandler, 306 PyDataMem_DefaultHandler.
        auto set = reinterpret_cast<PyObject* (*)(PyObject*)>(table[304]);
        PyObject* fallback = *static_cast<PyObject**>(table[306]);
        auto* handler = static_cast<NumpyHandler*>(PyCapsule_GetPointer(fallback, "mem_handler"));
        if (!handler) throw py::error_already_set();
        return py::capsule(new State(set, handler->allocator), kCapsuleName);
    }

  private:
    static State& of(void* context) { return *static_cast<State*>(context); }

    static void* upstream_allocate(void* context, std::size_t bytes, bool zeroed) {
        const NumpyAllocator& np = of(context).numpy;
        return zeroed ? np.calloc(np.context, bytes, 1) : np.malloc(np.context, bytes);
    }
    static void upstream_release(void* context, void* block, std::size_t bytes) {
        const NumpyAllocator& np = of(context).numpy;
        np.free(np.context, block, bytes);
    }

    // A block of numpy's or the pool's, its pages faulted in: numpy asks malloc for a buffer its
    // caller fills (zeros come from calloc, whose pages a sparse writer may never touch: left as
    // they are).
    //
    // numpy calls these from C code, which an exception must not cross: a failure of the pool's
    // own bookkeeping is a failed allocation (numpy raises MemoryError), and a block whose
    // freeing fails is left allocated.
    static void* pooled_malloc(void* context, std::size_t size) noexcept {
        State& s = of(context);
        void* block = nullptr;
        try {
            block = s.pool.serves(size) ? s.pool.allocate(size, false) : s.numpy.malloc(s.numpy.context, size);
        } catch (...) {
            return nullptr;
        }
        kestrium::common::fault_in(block, size);
        return block;
    }
    static void* pooled_calloc(void* context, std::size_t nelem, std::size_t elsize) noexcept {
        State& s = of(context);
        if (elsize != 0 && nelem > SIZE_MAX / elsize) return nullptr;
        if (!s.pool.serves(nelem * elsize)) return s.numpy.calloc(s.numpy.context, nelem, elsize);
        try {
            return s.pool.allocate(nelem * elsize, true);
        } catch (...) {
            return nullptr;
        }
    }
    static void* pooled_realloc(void* context, void* ptr, std::size_t new_size) noexcept try {
        State& s = of(context);
        const std::size_t old_size = ptr ? s.pool.block_size(ptr) : 0;
        if (old_size == 0 && ptr) return s.numpy.realloc(s.numpy.context, ptr, new_size);  // numpy's block
        if (old_size && s.pool.serves(new_size) && kestrium::common::BlockPool::size_class(new_size) == old_size)
            return ptr;  // the block holds the new size already
        void* moved = pooled_malloc(context, new_size);
        if (!moved || !ptr) return moved;
        std::memcpy(moved, ptr, std::min(old_size, new_size));
        try {
            s.pool.free(ptr);
        } catch (...) {  // the old block left allocated: the move stands
        }
        return moved;
    } catch (...) {
        return nullptr;
    }
    static void pooled_free(void* context, void* ptr, std::size_t size) noexcept try {
        State& s = of(context);
        if (ptr && s.pool.free(ptr)) return;
        s.numpy.free(s.numpy.context, ptr, size);
    } catch (...) {
    }

    PyObject* previous_ = nullptr;
};

}  // namespace kx::pooled
