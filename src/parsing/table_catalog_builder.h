#pragma once

#include <memory>

#include "domain/page_storage.h"
#include "parsing/i_catalog_page_scanner.h"
#include "parsing/i_catalog_row_decoder.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// Builds the table catalog from the catalog's table and column records; a column joins the table
// whose name equals its owner exactly. Page lists are left for the scanner to fill.
class TableCatalogBuilder {
public:
    TableCatalogBuilder(std::shared_ptr<ICatalogPageScanner> scanner,
                        std::shared_ptr<ICatalogRowDecoder> decoder);

    // Reads the catalog into one TableDefinition per user table (with empty page lists).
    TableCatalog build(domain::IPageStorage& storage);

private:
    std::shared_ptr<ICatalogPageScanner> scanner_;
    std::shared_ptr<ICatalogRowDecoder> decoder_;
};

}  // namespace sdf::parsing
