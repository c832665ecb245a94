#pragma once

#include <cstdint>
#include <memory>

#include "domain/bytes.h"
#include "domain/i_lazy_lob_source.h"

namespace sdf::parsing {

// Turns a long value's in-row reference into a source that reads the value on demand.
class ILobChainRegistry {
public:
    virtual ~ILobChainRegistry() = default;
    // Throws InvalidSdfException when the value's page chain cannot be resolved, or, for a
    // registry that defers that error, gives a source whose reads throw it.
    virtual std::shared_ptr<const domain::ILazyLobSource> make_source(domain::ByteSpan reference,
                                                                      std::uint64_t length) = 0;
    // The value read at once, its bytes appended to `out`: what reading a source that
    // make_source gives would yield, without the source. Throws InvalidSdfException when its
    // page chain cannot be resolved, whether or not make_source defers that error.
    virtual void append_value(domain::ByteSpan reference, std::uint64_t length,
                              domain::ByteVector& out) {
        const std::shared_ptr<const domain::ILazyLobSource> source = make_source(reference, length);
        for (std::uint64_t i = 0; i < source->chunk_count(); ++i) {
            const domain::ByteVector chunk = source->read_chunk(i);
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
    }
};

}  // namespace sdf::parsing
