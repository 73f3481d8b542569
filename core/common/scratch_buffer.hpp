// Scratch arrays for kernels that run again and again with temporaries of the same few sizes
// (per instrument, per date): Buffer<T>(n) is an uninitialised array whose memory comes from, and
// goes back to, a small cache kept per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

namespace kestrium::common {

namespace detail {

// Memory for the temporaries of the thread's kernel calls, kept for the calls that follow: the
// kernels run for one instrument after another with temporaries of the same few sizes, mostly
// too large for the allocator's quick path.  Blocks are powers of two from 64 bytes; a few of
// each size up to kLargestKept are kept per thread, larger ones go back at once.
class BlockCache {
  public:
    static int size_class(std::size_t bytes) {
        int c = 0;
        while ((kSmallest << c) < bytes) ++c;
        return c;
    }

    static void* take(int c) {
        if (c < kClasses) {
            Shelf& shelf = shelves().of[c];
            if (shelf.count > 0) return shelf.blocks[--shelf.count];
        }
        return ::operator new(kSmallest << c);
    }

    static void give(void* block, int c) {
        if (c < kClasses) {
            Shelf& shelf = shelves().of[c];
            if (shelf.count < kKept) {
                shelf.blocks[shelf.count++] = block;
                return;
            }
        }
        ::operator delete(block);
    }

  private:
    static constexpr std::size_t kSmallest = 64;
    static constexpr int kClasses = 13;  // up to kSmallest << 12 = 256 KB (kLargestKept)
    static constexpr int kKept = 4;

    struct Shelf {
        void* blocks[kKept];
        int count = 0;
    };
    struct Shelves {
        Shelf of[kClasses];
        ~Shelves() {
            for (Shelf& shelf : of)
                while (shelf.count > 0) ::operator delete(shelf.blocks[--shelf.count]);
        }
    };
    static Shelves& shelves() {
        thread_local Shelves kept;
        return kept;
    }
};

}  // namespace detail

// An uninitialised array of n elements of a trivial type (std::vector<bool> packs bits and has
// no data()), its memory from the thread's BlockCache.
template <class T>
class Buffer {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

  public:
    explicit Buffer(std::ptrdiff_t n)
        : size_class_(detail::BlockCache::size_class(sizeof(T) * static_cast<size_t>(std::max<std::ptrdiff_t>(n, 1)))),
          data_(static_cast<T*>(detail::BlockCache::take(size_class_))) {}
    ~Buffer() { detail::BlockCache::give(data_, size_class_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::ptrdiff_t i) { return data_[i]; }
    const T& operator[](std::ptrdiff_t i) const { return data_[i]; }

  private:
    int size_class_;
    T* data_;
};

}  // namespace kestrium::common
