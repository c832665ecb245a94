#pragma once

#include <cstdint>

#include "domain/bytes.h"

namespace sdf::domain {

// The bytes of one long value (ntext or image), delivered in chunks: one per long-value page
// for a value stored in a page chain, a single chunk for a value stored in the row.
class ILazyLobSource {
public:
    virtual ~ILazyLobSource() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::uint64_t chunk_count() const = 0;
    // Chunk `index` (below chunk_count()); the chunks joined in order are the whole value.
    // Throws DatabaseClosedException once the database the value came from is closed.
    virtual ByteVector read_chunk(std::uint64_t index) const = 0;
    // Whether the database the value came from is closed (reads then throw).
    virtual bool closed() const { return false; }
};

}  // namespace sdf::domain
