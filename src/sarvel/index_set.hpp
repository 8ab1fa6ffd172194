// Hash set and map of point indices, the containers of the growth, the chunk
// workers and the leftover passes.
//
// The elements live in one dense array; an open-addressing table (linear
// probing, backward-shift deletion) maps each element to its position. The
// set's iteration order is the order of the dense array. Erasing moves the
// last element into the hole, so the k-th element is reached in O(1) and
// every operation is O(1) on average. Elements are point indices below
// 2^32 - 1 (the KD-tree indexes points with unsigned 32-bit integers).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sarvel {

class IndexSet {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    IndexSet() = default;

    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

    std::vector<uint32_t>::const_iterator begin() const { return keys_.begin(); }
    std::vector<uint32_t>::const_iterator end() const { return keys_.end(); }

    // The element at position `pos` of the iteration order.
    uint64_t at(std::size_t pos) const { return keys_[pos]; }

    void reserve(std::size_t n) {
        keys_.reserve(n);
        if (n > max_load(table_.size())) rehash(table_size_for(n));
    }

    // Position of `key`, or npos.
    std::size_t find(uint64_t key) const {
        if (table_.empty() || key >= kEmptyKey) return npos;
        const uint64_t k = key;
        for (std::size_t s = home(k);; s = (s + 1) & mask_) {
            const uint64_t e = table_[s];
            if (e == kEmpty) return npos;
            if ((e >> 32) == k) return static_cast<std::size_t>(e & 0xffffffffu);
        }
    }

    bool contains(uint64_t key) const { return find(key) != npos; }

    // Appends `key` when it is new; returns its position and whether it was
    // inserted.
    std::pair<std::size_t, bool> insert_pos(uint64_t key) {
        if (key >= kEmptyKey) throw std::length_error("point index out of range for an index set");
        if (keys_.size() + 1 > max_load(table_.size())) rehash(table_size_for(keys_.size() + 1));
        std::size_t s = home(key);
        for (;; s = (s + 1) & mask_) {
            const uint64_t e = table_[s];
            if (e == kEmpty) break;
            if ((e >> 32) == key) return {static_cast<std::size_t>(e & 0xffffffffu), false};
        }
        const std::size_t pos = keys_.size();
        keys_.push_back(static_cast<uint32_t>(key));
        table_[s] = (key << 32) | pos;
        return {pos, true};
    }

    bool insert(uint64_t key) { return insert_pos(key).second; }

    // Removes `key`; the last element takes its position. Returns the
    // position it had, or npos when it was absent.
    std::size_t erase_pos(uint64_t key) {
        if (table_.empty() || key >= kEmptyKey) return npos;
        std::size_t s = home(key);
        for (;; s = (s + 1) & mask_) {
            const uint64_t e = table_[s];
            if (e == kEmpty) return npos;
            if ((e >> 32) == key) break;
        }
        const std::size_t pos = static_cast<std::size_t>(table_[s] & 0xffffffffu);
        remove_slot(s);
        const std::size_t last = keys_.size() - 1;
        if (pos != last) {
            const uint64_t moved = keys_[last];
            keys_[pos] = static_cast<uint32_t>(moved);
            table_[slot_of(moved)] = (moved << 32) | pos;
        }
        keys_.pop_back();
        return pos;
    }

    bool erase(uint64_t key) { return erase_pos(key) != npos; }

    // Removes the element at position `pos` (see erase_pos).
    void erase_at(std::size_t pos) { erase_pos(keys_[pos]); }

    // Empties the set and keeps its storage.
    void clear() {
        if (keys_.empty()) return;
        if (keys_.size() * 8 >= table_.size()) {
            std::fill(table_.begin(), table_.end(), kEmpty);
        } else {
            // Few elements in a large table: find every slot first, then
            // empty them (emptying while probing would cut probe chains).
            scratch_.clear();
            for (uint32_t k : keys_) scratch_.push_back(slot_of(k));
            for (std::size_t s : scratch_) table_[s] = kEmpty;
        }
        keys_.clear();
    }

    void swap(IndexSet& other) noexcept {
        keys_.swap(other.keys_);
        table_.swap(other.table_);
        std::swap(mask_, other.mask_);
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    static constexpr uint64_t kEmptyKey = 0xffffffffu;  // reserved: its entries would read as empty

    static std::size_t max_load(std::size_t table_size) { return table_size - table_size / 4; }

    static std::size_t table_size_for(std::size_t n) {
        std::size_t t = 16;
        while (max_load(t) < n) t *= 2;
        return t;
    }

    std::size_t home(uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }

    // Slot of a key known to be present.
    std::size_t slot_of(uint64_t key) const {
        std::size_t s = home(key);
        while ((table_[s] >> 32) != key) s = (s + 1) & mask_;
        return s;
    }

    // Backward-shift deletion keeps every probe chain unbroken.
    void remove_slot(std::size_t hole) {
        std::size_t s = hole;
        for (;;) {
            s = (s + 1) & mask_;
            const uint64_t e = table_[s];
            if (e == kEmpty) break;
            const std::size_t h = home(e >> 32);
            // The entry may move into the hole when its home does not lie
            // cyclically within (hole, s].
            const bool stays = (hole <= s) ? (hole < h && h <= s) : (hole < h || h <= s);
            if (!stays) {
                table_[hole] = e;
                hole = s;
            }
        }
        table_[hole] = kEmpty;
    }

    void rehash(std::size_t new_size) {
        table_.assign(new_size, kEmpty);
        mask_ = new_size - 1;
        for (std::size_t pos = 0; pos < keys_.size(); ++pos) {
            const uint64_t k = keys_[pos];
            std::size_t s = home(k);
            while (table_[s] != kEmpty) s = (s + 1) & mask_;
            table_[s] = (k << 32) | pos;
        }
    }

    std::vector<uint32_t> keys_;
    std::vector<uint64_t> table_;
    std::size_t mask_ = 0;
    std::vector<std::size_t> scratch_;
};

// Map from point index to a value, on top of IndexSet: values are stored in
// a dense array parallel to the keys, in the set's iteration order.
template <typename V>
class IndexMap {
public:
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    void reserve(std::size_t n) {
        keys_.reserve(n);
        values_.reserve(n);
    }

    const V* find(uint64_t key) const {
        const std::size_t pos = keys_.find(key);
        return pos == IndexSet::npos ? nullptr : &values_[pos];
    }
    V* find(uint64_t key) {
        const std::size_t pos = keys_.find(key);
        return pos == IndexSet::npos ? nullptr : &values_[pos];
    }
    bool contains(uint64_t key) const { return keys_.contains(key); }

    void insert_or_assign(uint64_t key, const V& value) {
        const auto r = keys_.insert_pos(key);
        if (r.second) {
            values_.push_back(value);
        } else {
            values_[r.first] = value;
        }
    }

    // Iteration in the map's order: key_at(i), value_at(i) for i < size().
    uint64_t key_at(std::size_t pos) const { return keys_.at(pos); }
    const V& value_at(std::size_t pos) const { return values_[pos]; }

    void clear() {
        keys_.clear();
        values_.clear();
    }

private:
    IndexSet keys_;
    std::vector<V> values_;
};

}  // namespace sarvel
