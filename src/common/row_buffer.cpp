#include "common/row_buffer.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zelki {
namespace {

// Blocks from 64 MiB up are mapped on their own, in whole huge pages. Below that, the allocator's
// heap serves them and reuses their pages from one fit to the next, which costs less than
// faulting in fresh huge pages each time; a block this large it would map, and unmap when freed,
// anyway (the threshold the Python module sets for glibc, and above glibc's default).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedFrom = std::size_t{64} << 20;

std::size_t whole_huge_pages(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* allocate_row_buffer(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kMappedFrom) {
    // Map a huge page more than needed, keep the span that starts on a huge-page boundary and
    // unmap the slack on either side: the kernel can then back the span by huge pages whole.
    const std::size_t size = whole_huge_pages(bytes);
    void* mapped =
        mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(mapped, aligned - start);
    const std::uintptr_t tail = start + size + kHugePage - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* block = reinterpret_cast<void*>(aligned);
    // Advice only: where huge pages are off, the block is filled page by page as before.
    (void)madvise(block, size, MADV_HUGEPAGE);
    return block;
  }
#endif
  return ::operator new(bytes);
}

void release_row_buffer(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kMappedFrom) {
    munmap(block, whole_huge_pages(bytes));
    return;
  }
#endif
  ::operator delete(block);
}

}  // namespace zelki
