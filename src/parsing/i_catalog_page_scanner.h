#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
    // Hands every catalog record, continuation fragments joined, to `visit` in page-list and
    // slot order; the bytes are readable during the call only.
    virtual void visit_catalog_records(domain::IPageStorage& storage,
                                       const std::function<void(domain::ByteSpan)>& visit) = 0;
    // As visit_catalog_records, and `lost_page()` is called, in the same order, where the
    // records of a catalog page that was stepped past (it failed its verification) would have
    // been handed out: the records visited just before and just after it may be the ends of
    // runs that the lost page cut. A scanner that steps past nothing never calls it.
    virtual void visit_catalog_records_marking_losses(
        domain::IPageStorage& storage, const std::function<void(domain::ByteSpan)>& visit,
        const std::function<void()>& /*lost_page*/) {
        visit_catalog_records(storage, visit);
    }
    // Every catalog record, copied, in the same order.
    std::vector<domain::ByteVector> scan_catalog_records(domain::IPageStorage& storage) {
        std::vector<domain::ByteVector> records;
        visit_catalog_records(storage, [&records](domain::ByteSpan record) {
            records.emplace_back(record.begin(), record.end());
        });
        return records;
    }
    // Names the owners of object root pages in errors ("table Orders"): `name(root_page_id)`
    // gives the table's name, empty when no table has that root.
    virtual void name_owners(std::function<std::string(std::uint32_t)> /*name*/) {}
    // Appends each table's physical data pages to its `pages` (and their logical ids to its
    // `page_ids`, the ids the map does not place to its `unplaced_page_ids`).
    virtual void attach_table_pages(domain::IPageStorage& storage,
                                    const std::vector<TableDefinition*>& tables) = 0;
    // Names the object root pages with these logical ids to the storage's read_ahead: what
    // reading those tables one after another reads first. Throws nothing: an id that cannot be
    // resolved is left for the read of its table, which reports what is wrong with it.
    virtual void read_ahead_roots(domain::IPageStorage& /*storage*/,
                                  std::span<const std::uint32_t> /*root_page_ids*/) {}
    // The row count stored in the object root page with that logical id, if there is one.
    virtual std::optional<std::uint32_t> stored_row_count(domain::IPageStorage& storage,
                                                          std::uint32_t table_page_id) = 0;
    // The identity seed and increment stored in that object root page, if it has them.
    virtual std::optional<IdentityParameters> identity_parameters(domain::IPageStorage& storage,
                                                                  std::uint32_t table_page_id) = 0;
};

}  // namespace sdf::parsing
