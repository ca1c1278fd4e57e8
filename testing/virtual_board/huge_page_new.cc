// Large allocations of the test programs on huge pages.
//
// Tests make, fill, copy and compare whole board memories, 16 MiB per flash, several
// times over (a sweep or bad-input test, the saved flashes of nine boards). Every first
// touch of a fresh 4 KiB page is a page fault, and on a virtual machine a fault costs as
// much as copying the page a hundred times: filling the memories of one test took longer
// than the updater's whole run.
// Asked for huge pages, the kernel maps 2 MiB per fault instead. This replaces the
// program's global operator new (std::vector's memory comes from it) for blocks of 2 MiB
// and more; smaller ones come from malloc as before. Under AddressSanitizer the
// sanitizer keeps its own operator new, and with it its checks of new and delete.

#if !defined(__SANITIZE_ADDRESS__)

#include <cstddef>
#include <cstdlib>
#include <new>

#include "testing/virtual_board/huge_pages.h"

namespace {

void* allocate(std::size_t size) {
    if (size < virtual_board::huge_page_size) {
        return std::malloc(size == 0 ? 1 : size);
    }
    return virtual_board::allocate_on_huge_pages(size);
}

}  // namespace

void* operator new(std::size_t size) {
    void* memory = allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

#endif
