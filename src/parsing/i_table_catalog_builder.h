#pragma once

#include "domain/page_storage.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// Reads the catalog into one TableDefinition per user table (with empty page lists).
class ITableCatalogBuilder {
public:
    virtual ~ITableCatalogBuilder() = default;
    virtual TableCatalog build(domain::IPageStorage& storage) = 0;
};

}  // namespace sdf::parsing
