#pragma once

#include <cstdint>

#include "domain/bytes.h"

namespace sdf::domain {

// Size of every page of an .sdf file; page n occupies file bytes n*4096 .. n*4096+4095.
inline constexpr std::size_t kPageSize = 4096;

// The file as numbered 4096-byte pages of plain (already decrypted) bytes.
class IPageStorage {
public:
    virtual ~IPageStorage() = default;
    // Number of whole pages in the file; constant for the life of the object.
    virtual std::uint64_t page_count() const = 0;
    // The page's 4096 plain bytes. The span stays valid and unchanged for the life of the
    // storage. Throws std::out_of_range past the last page, std::runtime_error on a failed read.
    virtual ByteSpan read_page(std::uint64_t page_number) = 0;
};

}  // namespace sdf::domain
