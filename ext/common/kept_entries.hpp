// A short list of entries kept between calls and shared by every thread of the process: label
// lookups, trading-day positions, wide tables of the client's rows, calendar indexes.
//
// The list is read and changed with the GIL held, and the GIL is the only lock: a C++ mutex held
// while Python runs (or waited for while holding the GIL) could deadlock against a thread that
// needs the GIL to let it go.  What makes that sound while other threads run Python between the
// steps of a call:
//   * an entry never changes once kept (a shared_ptr to a const value; a field filled in later
//     must be atomic and hold the same answer whoever fills it);
//   * a lookup walks a copy of the list: comparing an entry may run Python (an Index's equals, an
//     object's __eq__), which lets another thread add or drop entries, and the walk still holds
//     every entry it has not looked at yet, and the one it returns;
//   * the list is whole before anything it drops is released: releasing an entry's Python objects
//     may run Python too (a finalizer, a weak reference's callback), which may use the list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kx {

template <class T>
class KeptEntries {
  public:
    using Entry = std::shared_ptr<const T>;

    explicit KeptEntries(std::size_t capacity) : capacity_(capacity) {}

    // The first entry, the most recently used first, for which `match(entry)` holds; it becomes
    // the most recently used when still kept.  `match` may run Python.
    template <class Match>
    Entry find(Match&& match) {
        const std::vector<Entry> kept = entries_;
        for (const Entry& entry : kept)
            if (match(*entry)) {
                to_front(entry);
                return entry;
            }
        return nullptr;
    }

    // Keeps `entry` as the most recently used; the least recently used beyond the capacity go.
    void keep(Entry entry) {
        std::vector<Entry> dropped;  // released after the list is whole again
        entries_.insert(entries_.begin(), std::move(entry));
        if (entries_.size() > capacity_) dropped = cut(capacity_);
    }

    // Keeps the `n` most recently used entries only.
    void trim(std::size_t n) {
        if (n < entries_.size()) std::vector<Entry> dropped = cut(n);
    }

    // Forgets the entries for which `gone(entry)` holds.  `gone` must not run Python.
    template <class Gone>
    void forget_if(Gone&& gone) {
        std::vector<Entry> kept, dropped;
        for (Entry& entry : entries_) (gone(*entry) ? dropped : kept).push_back(std::move(entry));
        entries_.swap(kept);
    }

    // A copy of the list, the most recently used first.
    std::vector<Entry> entries() const { return entries_; }

  private:
    void to_front(const Entry& entry) {
        auto at = std::find(entries_.begin(), entries_.end(), entry);
        if (at != entries_.end()) std::rotate(entries_.begin(), at, at + 1);
    }

    // Takes the entries from the n-th on out of the list, for the caller to release.
    std::vector<Entry> cut(std::size_t n) {
        std::vector<Entry> tail(std::make_move_iterator(entries_.begin() + (std::ptrdiff_t)n),
                                std::make_move_iterator(entries_.end()));
        entries_.resize(n);  // moved-from entries: nothing is released here
        return tail;
    }

    std::size_t capacity_;
    std::vector<Entry> entries_;
};

}  // namespace kx
