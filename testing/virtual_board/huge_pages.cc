#include "testing/virtual_board/huge_pages.h"

#include <sys/mman.h>

#include <cstdlib>

namespace virtual_board {

void* allocate_on_huge_pages(std::size_t size) {
  constexpr std::size_t kHugePage = 2 * 1024 * 1024;
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, rounded);
  if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);  // a hint: without huge pages it still works
  return memory;
}

}  // namespace virtual_board
