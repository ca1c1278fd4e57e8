#pragma once

#include <cstddef>

namespace virtual_board {

inline constexpr std::size_t huge_page_size = 2 * 1024 * 1024;

// Memory for a large block on huge pages where the kernel has them: on a virtual machine
// every first touch of a 4 KiB page is a fault that costs as much as copying the page a
// hundred times, and the tests fill 16 MiB board memories over and over. `size` is
// rounded up to whole huge pages. Freed with std::free; nothing when it cannot be had.
void* allocate_on_huge_pages(std::size_t size);

}  // namespace virtual_board
