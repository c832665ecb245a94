#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/bytes.h"
#include "domain/page_storage.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// The seed and increment of a table's identity column, as its object root page keeps them.
struct IdentityParameters {
    std::int64_t seed = 0;
    std::int64_t increment = 0;
};

// Finds the pages of objects (the catalog, user tables) through their object root pages.
class ICatalogPageScanner {
public:
    virtual ~ICatalogPageScanner() = default;
    // Every catalog record, continuation fragments joined, in page-list and slot order.
    virtual std::vector<domain::ByteVector> scan_catalog_records(domain::IPageStorage& storage) = 0;
    // Appends each table's physical data pages to its `pages`.
    virtual void attach_table_pages(domain::IPageStorage& storage,
                                    const std::vector<TableDefinition*>& tables) = 0;
    // The row count stored in the object root page with that logical id, if there is one.
    virtual std::optional<std::uint32_t> stored_row_count(domain::IPageStorage& storage,
                                                          std::uint32_t table_page_id) = 0;
    // The identity seed and increment stored in that object root page, if it has them.
    virtual std::optional<IdentityParameters> identity_parameters(domain::IPageStorage& storage,
                                                                  std::uint32_t table_page_id) = 0;
};

}  // namespace sdf::parsing
