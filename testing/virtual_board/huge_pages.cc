#include "testing/virtual_board/huge_pages.h"

#include <sys/mman.h>

#include <cstdlib>

namespace virtual_board {

void* allocate_on_huge_pages(std::size_t size) {
  const std::size_t rounded = (size + huge_page_size - 1) / huge_page_size * huge_page_size;
  void* memory = std::aligned_alloc(huge_page_size, rounded);
  if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);  // a hint: without huge pages it still works
  return memory;
}

}  // namespace virtual_board
