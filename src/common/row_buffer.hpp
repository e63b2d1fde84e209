// Memory for the large per-row buffers of a fit (the local rows' keys and weights: up to a hundred
// megabytes a term at a million rows), which a fit writes once in full and frees when it returns.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace zelki {

// A block of at least `bytes` bytes, aligned for any type; throws std::bad_alloc. Large blocks are
// mapped on their own and backed by transparent huge pages where the system grants them on
// request, so that filling them takes one page fault per 2 MiB rather than one per 4 KiB.
void* allocate_row_buffer(std::size_t bytes);
// Gives back a block of allocate_row_buffer(bytes).
void release_row_buffer(void* block, std::size_t bytes) noexcept;

// An allocator on those blocks whose vectors leave the elements that resize() adds
// uninitialised, for buffers that a parallel pass fills in full: the pass's threads are then the
// first to touch their pages.
template <class T>
struct RowBufferAllocator {
  using value_type = T;
  RowBufferAllocator() = default;
  template <class U>
  explicit RowBufferAllocator(const RowBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(allocate_row_buffer(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) noexcept {
    release_row_buffer(block, count * sizeof(T));
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const RowBufferAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zelki
