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
    std::memset(data, 0, size);
    asm volatile("" : : "r"(data) : "memory");
}

}  // namespace sdf::domain
