#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "domain/page_storage.h"

namespace sdf::infrastructure {

// One page's bytes on the heap, left unset until a read fills them. A buffer made to hold a
// decrypted page is wiped when it is freed or reused; a plain page holds nothing the file does
// not, so its buffer is neither zeroed first nor wiped after.
struct PageBuffer {
    explicit PageBuffer(bool holds_secrets) : holds_secrets(holds_secrets) {}
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer();
    // Wipes the bytes if they may be secret.
    void wipe();

    const bool holds_secrets;
    // Set by whoever fills the buffer, before it is inserted: whether the page's checksum held.
    bool checksum_ok = true;
    std::array<std::uint8_t, domain::kPageSize> bytes;
};

// A handle on the buffer's bytes that keeps the buffer alive.
inline domain::PageHandle handle_of(const std::shared_ptr<PageBuffer>& buffer) {
    return domain::PageHandle(std::shared_ptr<const std::uint8_t>(buffer, buffer->bytes.data()),
                              buffer->checksum_ok);
}

}  // namespace sdf::infrastructure
