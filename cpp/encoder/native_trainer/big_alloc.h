// Allocator for the large parameter arrays: blocks of 2 MiB and more are aligned to
// 2 MiB and offered to the kernel as transparent huge pages (when the system allows
// them), so that random reads across the hash tables do not miss the TLB on every
// access. Smaller blocks use the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace dz_trainer {

template <class T>
struct BigAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t(1) << 21;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHuge) {
      void* p = std::malloc(bytes ? bytes : 1);
      if (!p) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint only; failure just keeps small pages
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }

  template <class U>
  bool operator==(const BigAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const BigAllocator<U>&) const {
    return false;
  }
};

}  // namespace dz_trainer
