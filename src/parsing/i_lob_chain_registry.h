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
};

}  // namespace sdf::parsing
