// A child-index path from an observation root to one element: the native sibling positions
// of each step. Up to eight positions are held inline without an allocation, which covers
// most elements of real windows; deeper paths spill to the heap.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace drovik_core {

// Keeps a growable index sequence in one of two buffers; data() picks the heap buffer whenever
// heap_ is set and the inline one otherwise. Element access, iteration and comparison go through
// it, so equal paths compare equal whichever buffer each uses. Shrinking or clearing a path leaves
// it on the heap with its capacity, while a moved-from path is empty and inline again.
class ChildPath {
 public:
  static constexpr std::size_t kInline = 8;

  ChildPath() = default;
  ChildPath(std::initializer_list<std::uint32_t> items) {
    for (const auto i : items) push_back(i);
  }
  ChildPath(const ChildPath& o) { assign(o.span()); }
  ChildPath(ChildPath&& o) noexcept
      : size_(o.size_), capacity_(o.capacity_), inline_(o.inline_), heap_(std::move(o.heap_)) {
    // With heap_ gone the source is back on its eight inline slots; a capacity left at 16 would
    // let push_back write past them.
    o.size_ = 0;
    o.capacity_ = kInline;
  }
  ChildPath& operator=(const ChildPath& o) {
    if (this != &o) assign(o.span());
    return *this;
  }
  ChildPath& operator=(ChildPath&& o) noexcept {
    if (this != &o) {
      size_ = o.size_;
      capacity_ = o.capacity_;
      inline_ = o.inline_;
      heap_ = std::move(o.heap_);
      o.size_ = 0;
      o.capacity_ = kInline;
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint32_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
  std::uint32_t* data() { return heap_ ? heap_.get() : inline_.data(); }
  std::uint32_t operator[](std::size_t i) const { return data()[i]; }
  const std::uint32_t* begin() const { return data(); }
  const std::uint32_t* end() const { return data() + size_; }
  std::span<const std::uint32_t> span() const { return {data(), size_}; }

  void push_back(std::uint32_t v) {
    if (size_ == capacity_) grow(capacity_ * 2);
    data()[size_++] = v;
  }
  void pop_back() {
    if (size_) --size_;
  }
  void append(std::span<const std::uint32_t> more) {
    for (const auto v : more) push_back(v);
  }
  void clear() { size_ = 0; }

  friend bool operator==(const ChildPath& a, const ChildPath& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void assign(std::span<const std::uint32_t> items) {
    // Zeroed first so that grow copies none of the items about to be replaced.
    size_ = 0;
    if (items.size() > capacity_) grow(items.size());
    std::copy(items.begin(), items.end(), data());
    size_ = items.size();
  }
  // `capacity` must be at least size_. The copy comes before heap_ is replaced, because that frees
  // the buffer data() reads from. The ninth push_back takes 8 to 16.
  void grow(std::size_t capacity) {
    auto bigger = std::make_unique<std::uint32_t[]>(capacity);
    std::copy(data(), data() + size_, bigger.get());
    heap_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
  std::array<std::uint32_t, kInline> inline_{};
  std::unique_ptr<std::uint32_t[]> heap_;
};

}  // namespace drovik_core
