// platform/huge_array.h: a growable array of trivially copyable values in anonymous memory of
// its own, backed by transparent huge pages where the system offers them. For large working
// arrays read at random (an analysis pass's bins): with 4 KiB pages nearly every access there
// also misses the TLB. New elements are zero (fresh pages); growing moves the mapping
// (mremap), it does not copy. Throws std::bad_alloc when memory runs out.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace qarvo::platform {

// The mapping primitives (huge_array.cc); sizes in bytes, multiples of the page size.
void* huge_map(std::size_t bytes);
void* huge_remap(void* old, std::size_t old_bytes, std::size_t new_bytes);
void huge_unmap(void* p, std::size_t bytes) noexcept;

template <typename T>
class HugeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  HugeArray() = default;
  HugeArray(const HugeArray&) = delete;
  HugeArray& operator=(const HugeArray&) = delete;
  HugeArray(HugeArray&& o) noexcept
      : data_(o.data_), size_(o.size_), capacity_(o.capacity_), capacity_bytes_(o.capacity_bytes_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = o.capacity_bytes_ = 0;
  }
  HugeArray& operator=(HugeArray&& o) noexcept {
    if (this != &o) {
      clear();
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      capacity_bytes_ = o.capacity_bytes_;
      o.data_ = nullptr;
      o.size_ = o.capacity_ = o.capacity_bytes_ = 0;
    }
    return *this;
  }
  ~HugeArray() { clear(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Grows to n elements, the new ones zero (never shrinks).
  void grow_to(std::size_t n) {
    if (n <= size_) return;
    if (n > capacity_) {
      std::size_t bytes = capacity_bytes_ == 0 ? kChunk : capacity_bytes_;
      while (bytes / sizeof(T) < n) bytes *= 2;
      data_ = static_cast<T*>(data_ == nullptr ? huge_map(bytes)
                                               : huge_remap(data_, capacity_bytes_, bytes));
      capacity_bytes_ = bytes;
      capacity_ = bytes / sizeof(T);
    }
    size_ = n;
  }
  // Gives the memory back.
  void clear() noexcept {
    if (data_ != nullptr) huge_unmap(data_, capacity_bytes_);
    data_ = nullptr;
    size_ = capacity_ = capacity_bytes_ = 0;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 21;  // one huge page
  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0, capacity_bytes_ = 0;
};

}  // namespace qarvo::platform
