// A bounded pool of large memory blocks: a block its user frees is kept and handed to a later
// request it fits, instead of going back to the system.
//
// Why: an evaluation allocates and frees many tables of one shape (the days of each leaf, each
// intermediate, the result), and a study makes such calls by the hundred, on shapes that differ by
// a few days of look-back.  A large block freed to the system comes back as fresh pages, which the
// kernel faults in and zeroes page by page: for a small table that costs about as much as the work
// done on it.
//
// Bounds, so the pool never costs memory a caller would notice:
//   * it holds at most `capacity` bytes; a block beyond that is freed at once;
//   * a request it cannot serve first frees pooled blocks (oldest first) as far as needed to keep
//     the memory held (in use + pooled) within the most that was ever in use at once: the pool
//     moves no peak, it only keeps what a peak left behind;
//   * a request gets a pooled block at most a quarter larger than it.
// Blocks are sized by class (16 classes per power of two, at most 1/16 more than asked), and each
// block's size is recorded when it is handed out: its capacity never depends on the size a caller
// reports when freeing it.
//
// Plain C++ over an upstream allocator; safe to call from any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrium::common {

// Where the pool's blocks come from and go back to.
struct Upstream {
    void* context;
    void* (*allocate)(void* context, std::size_t bytes, bool zeroed);
    void (*release)(void* context, void* block, std::size_t bytes);
};

class BlockPool {
  public:
    // Requests below `smallest` bytes are not the pool's (the caller serves them upstream).
    BlockPool(Upstream upstream, std::size_t smallest, std::size_t capacity)
        : upstream_(upstream), smallest_(smallest), capacity_(capacity) {}

    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    bool serves(std::size_t bytes) const { return bytes >= smallest_; }

    // The bytes a block for `bytes` holds: `bytes` rounded up to a sixteenth of its power of two.
    static std::size_t size_class(std::size_t bytes) {
        if (bytes <= 4096) return 4096;
        const std::size_t step = std::bit_floor(bytes) / 16;
        return (bytes + step - 1) / step * step;
    }

    // A block of at least `bytes` (a served size), pooled or new, zero-filled when asked;
    // nullptr when upstream fails.
    void* allocate(std::size_t bytes, bool zeroed) {
        const std::size_t size = size_class(bytes);
        std::vector<Block> dropped;
        void* block = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The smallest pooled block that fits and wastes at most a quarter of the request (the
            // most recently pooled of equal ones: its pages are the likeliest still cached).
            std::size_t best = pooled_.size();
            for (std::size_t k = pooled_.size(); k-- > 0;) {
                const std::size_t have = pooled_[k].size;
                if (have >= size && have - size <= size / 4 && (best == pooled_.size() || have < pooled_[best].size))
                    best = k;
            }
            if (best < pooled_.size()) {
                block = pooled_[best].block;
                const std::size_t have = pooled_[best].size;
                pooled_bytes_ -= have;
                pooled_.erase(pooled_.begin() + (std::ptrdiff_t)best);
                live_[block] = have;
                live_bytes_ += have;
                peak_live_ = std::max(peak_live_, live_bytes_);
            }
            if (!block) {
                // A new block: pooled blocks go (oldest first) as far as needed to keep the memory
                // held within the most ever in use.
                live_bytes_ += size;
                peak_live_ = std::max(peak_live_, live_bytes_);
                std::size_t freed = 0, k = 0;
                while (k < pooled_.size() && live_bytes_ + pooled_bytes_ - freed > peak_live_)
                    freed += pooled_[k++].size;
                dropped.assign(pooled_.begin(), pooled_.begin() + (std::ptrdiff_t)k);
                pooled_.erase(pooled_.begin(), pooled_.begin() + (std::ptrdiff_t)k);
                pooled_bytes_ -= freed;
            }
        }
        if (block) {
            if (zeroed) std::memset(block, 0, bytes);
            return block;
        }
        for (const Block& b : dropped) upstream_.release(upstream_.context, b.block, b.size);
        block = upstream_.allocate(upstream_.context, size, zeroed);
        std::lock_guard<std::mutex> hold(lock_);
        if (block)
            live_[block] = size;
        else
            live_bytes_ -= size;
        return block;
    }

    // The size of a block of allocate() not freed yet; 0 for any other address.
    std::size_t block_size(void* block) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = live_.find(block);
        return it == live_.end() ? 0 : it->second;
    }

    // Frees a block of allocate(): kept when it fits under the capacity, else released upstream.
    // False (nothing done) for any other address.
    bool free(void* block) {
        std::size_t size;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto it = live_.find(block);
            if (it == live_.end()) return false;
            size = it->second;
            live_.erase(it);
            live_bytes_ -= size;
            if (pooled_bytes_ + size <= capacity_) {
                pooled_.push_back({block, size});
                pooled_bytes_ += size;
                return true;
            }
        }
        upstream_.release(upstream_.context, block, size);
        return true;
    }

  private:
    struct Block {
        void* block;
        std::size_t size;
    };

    Upstream upstream_;
    std::size_t smallest_, capacity_;
    std::mutex lock_;
    std::vector<Block> pooled_;  // oldest first
    std::size_t pooled_bytes_ = 0;
    std::size_t live_bytes_ = 0, peak_live_ = 0;   // of blocks handed out
    std::unordered_map<void*, std::size_t> live_;  // blocks handed out, by their size
};

}  // namespace kestrium::common
