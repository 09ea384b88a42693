/*
 * Maps, grows and unmaps HugeArray's anonymous memory, turning a failed mapping into
 * std::bad_alloc and asking for huge pages on each new range.
 */
#include "platform/huge_array.h"

#include <sys/mman.h>

namespace qarvo::platform {

void* huge_map(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without huge pages it works all the same
  return p;
}

void* huge_remap(void* old, std::size_t old_bytes, std::size_t new_bytes) {
  // The range may move, so the old pointer is no longer valid afterwards.
  void* p = ::mremap(old, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, new_bytes, MADV_HUGEPAGE);
  return p;
}

void huge_unmap(void* p, std::size_t bytes) noexcept { (void)::munmap(p, bytes); }

}  // namespace qarvo::platform
