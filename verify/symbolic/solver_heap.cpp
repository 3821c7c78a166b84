// SPDX-License-Identifier: MIT
#include "verify/symbolic/solver_heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace syscall_ret::verify {

namespace {

constexpr int kLargestFromHeap = 32 << 20;  // the host C library's most
constexpr int kKeptTop = 64 << 20;
constexpr std::size_t kHugeTop = std::size_t{20} << 20;  // both tables, and what lies between

bool grow_heap_in_huge_pages() {
    mallopt(M_MMAP_THRESHOLD, kLargestFromHeap);
    mallopt(M_TRIM_THRESHOLD, kKeptTop);
    void* top = std::malloc(kHugeTop);
    if (top != nullptr) {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto from = reinterpret_cast<std::uintptr_t>(top);
        const std::uintptr_t start = (from + page - 1) & ~(page - 1), end = (from + kHugeTop) & ~(page - 1);
        // Advice only: where it is refused, the tables come from small pages.
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
    std::free(top);
    return true;
}

}  // namespace

void prepare_solver_heap() {
    static const bool prepared = grow_heap_in_huge_pages();
    (void)prepared;
}

}  // namespace syscall_ret::verify
