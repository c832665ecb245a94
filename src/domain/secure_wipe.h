#pragma once

#include <cstddef>
#include <cstring>

namespace sdf::domain {

// Overwrites a buffer with zeros in a way the optimiser may not drop as a dead store: used for
// key material and decrypted pages that are about to be freed.
inline void secure_wipe(void* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return;
    }
#if defined(_MSC_VER) && !defined(__clang__)
    // MSVC has no GCC-style inline assembly; stores through a volatile pointer are never dropped.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
#else
    std::memset(data, 0, size);
    asm volatile("" : : "r"(data) : "memory");
#endif
}

}  // namespace sdf::domain
