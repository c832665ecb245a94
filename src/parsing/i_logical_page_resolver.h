#pragma once

#include <cstdint>
#include <optional>

#include "domain/page_storage.h"

namespace sdf::parsing {

// Maps logical page ids to physical page numbers through the file's Map A and Map B pages.
class ILogicalPageResolver {
public:
    virtual ~ILogicalPageResolver() = default;
    // The physical page of `logical_id`, or nothing when it is not mapped. The first call for a
    // storage builds the page map and may throw InvalidSdfException.
    virtual std::optional<std::uint64_t> resolve(domain::IPageStorage& storage,
                                                 std::uint32_t logical_id) = 0;
};

}  // namespace sdf::parsing
