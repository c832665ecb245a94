#include "domain/huge_pages.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace sdf::domain {

void advise_huge_pages(std::span<std::uint8_t> buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + kHugePageSize - 1) & ~std::uintptr_t{kHugePageSize - 1};
    const std::uintptr_t last = (begin + buffer.size()) & ~std::uintptr_t{kHugePageSize - 1};
    if (last > first) {
        // The result is ignored on purpose: refusing the advice leaves ordinary pages.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)buffer;
#endif
}

}  // namespace sdf::domain
