// Reads the catalogs of real .sdf files (the corpus next to the repository) with the catalog
// components alone, and compares with what the corpus manifest lists for each file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus_dir.h"
#include "domain/column_types.h"
#include "domain/page_storage.h"
#include "parsing/catalog_page_scanner.h"
#include "parsing/catalog_row_decoder.h"
#include "parsing/logical_page_resolver.h"
#include "parsing/table_catalog_builder.h"

namespace sdf::parsing {
namespace {

namespace fs = std::filesystem;
namespace ct = domain::column_type;

using test::kCorpusDir;

// The whole (unencrypted) file in memory, as 4096-byte pages.
class InMemoryFile : public domain::IPageStorage {
public:
    explicit InMemoryFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open " + path.string());
        }
        // The stream buffer iterators take the bytes as they are, whitespace included. The vector
        // is not changed after this, so pointers into it stay valid.
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The division drops a partial last page: 10000 bytes count as 2 pages.
    std::uint64_t page_count() const override { return bytes_.size() / domain::kPageSize; }
    domain::PageHandle read_page(std::uint64_t n) override {
        if (n >= page_count()) {
            throw std::out_of_range("page past the end of the file");
        }
        // The handle borrows the bytes and does not keep them alive, so this object must outlive
        // it. Page 2, for example, starts at byte 8192.
        return domain::PageHandle::unowned(bytes_.data() + n * domain::kPageSize);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Runs the catalog steps in the order they depend on each other: load the file, build the table
// definitions from it, then attach the data pages to those definitions. The scanner stays as a
// member because row_count asks it again later.
struct OpenCatalog {
    explicit OpenCatalog(const fs::path& path) : file(path) {
        auto resolver = std::make_shared<LogicalPageResolver>();
        scanner = std::make_shared<CatalogPageScanner>(resolver);
        TableCatalogBuilder builder(scanner, std::make_shared<CatalogRowDecoder>());
        tables = builder.build(file);
        std::vector<TableDefinition*> pointers;
        // The pointers address the definitions held inside tables, not copies, so they are
        // gathered only once tables has its final content.
        for (auto& [name, table] : tables) {
            pointers.push_back(&table);
        }
        scanner->attach_table_pages(file, pointers);
    }
    // Looks the count up by the table's page id. A name the catalog lacks makes at() throw, so the
    // tests check for the table first where its absence should be a plain failure.
    std::optional<std::uint32_t> row_count(const std::string& table) {
        return scanner->stored_row_count(file, tables.at(table).page_id);
    }

    // Declared first, so it is loaded before the constructor body reads it and destroyed after the
    // other members.
    InMemoryFile file;
    std::shared_ptr<CatalogPageScanner> scanner;
    TableCatalog tables;
};

class CorpusCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. Only a missing folder skips; a single
        // file missing from an existing folder makes the test fail.
        if (kCorpusDir.empty() || !fs::is_directory(kCorpusDir)) {
            GTEST_SKIP() << "corpus folder not found (" << kCorpusDir
                         << "); real-file catalog checks skipped";
        }
    }
    static fs::path corpus_file(const std::string& name) { return kCorpusDir / name; }
};

struct ColumnExpectation {
    const char* name;
    std::uint16_t type_code;
    std::uint16_t size;  // stored bytes (nvarchar: two per character)
};

void expect_columns(const TableDefinition& table, const std::vector<ColumnExpectation>& expected) {
    // The counts must match before the loop indexes both lists. A failed ASSERT returns from this
    // helper only, and the calling test goes on.
    ASSERT_EQ(table.columns.size(), expected.size()) << table.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(table.columns[i].name, expected[i].name);
        EXPECT_EQ(table.columns[i].type_code, expected[i].type_code);
        EXPECT_EQ(table.columns[i].size, expected[i].size);
    }
}

TEST_F(CorpusCatalogTest, BakeryProducts) {
    OpenCatalog db(corpus_file("bakery-40.sdf"));
    ASSERT_EQ(db.tables.size(), 1u);
    const TableDefinition& products = db.tables.at("Products");
    // Name's 100 bytes are 50 characters, and Description's 2000 are 1000.
    expect_columns(products, {{"Id", ct::kInt, 4},
                              {"Name", ct::kNVarChar, 100},
                              {"Description", ct::kNVarChar, 2000},
                              {"Price", ct::kMoney, 8},
                              {"ImageName", ct::kNVarChar, 100}});
    EXPECT_FALSE(products.pages.empty());
    EXPECT_EQ(db.row_count("Products"), std::optional<std::uint32_t>(6));
}

TEST_F(CorpusCatalogTest, Northwind35OrderDetails) {
    OpenCatalog db(corpus_file("northwind-35.sdf"));
    std::vector<std::string> names;
    for (const auto& [name, table] : db.tables) {
        names.push_back(name);
    }
    // The comparison depends on order: the catalog has to iterate by name, with "Order Details"
    // before "Orders" because a space sorts before a letter.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Categories", "Customers", "Employees", "Order Details",
                                        "Orders", "Products", "Shippers", "Suppliers"}));
    expect_columns(db.tables.at("Order Details"), {{"Order ID", ct::kInt, 4},
                                                   {"Product ID", ct::kInt, 4},
                                                   {"Unit Price", ct::kMoney, 8},
                                                   {"Quantity", ct::kSmallInt, 2},
                                                   {"Discount", ct::kReal, 4}});
    EXPECT_EQ(db.row_count("Order Details"), std::optional<std::uint32_t>(2820));
    const TableDefinition& categories = db.tables.at("Categories");
    // Guards the two index accesses below, which would run past the end of a shorter list.
    ASSERT_EQ(categories.columns.size(), 4u);
    EXPECT_EQ(categories.columns[2].type_code, ct::kNText);
    EXPECT_EQ(categories.columns[3].type_code, ct::kImage);
}

// Per file: table count, and one table's column count and stored row count.
TEST_F(CorpusCatalogTest, TableCountsAndRowCounts) {
    struct Case {
        const char* file;
        std::size_t tables;
        const char* table;
        std::size_t columns;
        std::uint32_t rows;
    };
    const Case cases[] = {
        {"northwind-40.sdf", 13, "OrderDetails", 5, 2155},
        {"codeindex-35sp2.sdf", 15, "code_items", 23, 0},
        {"movietheatre-40.sdf", 11, "Films", 6, 7},
        {"tsort-35-sync.sdf", 8, "__sysOCSTrackedObjects", 4, 3},
        {"umbraco-40.sdf", 41, "cmsPropertyData", 8, 1074},
        {"chinook-40.sdf", 11, "PlaylistTrack", 2, 8715},
        {"musicstore-40.sdf", 7, "Albums", 6, 246},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Checked here so that one absent file is recorded and the loop goes on; the exception
        // from InMemoryFile would end the test and leave the later files unread.
        if (!fs::exists(corpus_file(c.file))) {
            ADD_FAILURE() << "corpus file missing: " << c.file;
            continue;
        }
        OpenCatalog db(corpus_file(c.file));
        EXPECT_EQ(db.tables.size(), c.tables);
        // Stops the whole test, later files included, since the at() calls below would throw for a
        // missing table.
        ASSERT_TRUE(db.tables.contains(c.table)) << c.table;
        EXPECT_EQ(db.tables.at(c.table).columns.size(), c.columns);
        // Comparing optionals keeps a stored count of 0, as for code_items, apart from no stored
        // count at all.
        EXPECT_EQ(db.row_count(c.table), std::optional<std::uint32_t>(c.rows));
        // Goes through every table of the file, not just the one named in the case, so a column
        // decoded from the wrong bytes is likely to show up as an unnamed type code.
        for (const auto& [name, table] : db.tables) {
            for (const ColumnDefinition& column : table.columns) {
                EXPECT_TRUE(domain::is_named_column_type(column.type_code))
                    << name << "." << column.name;
            }
        }
    }
}

}  // namespace
}  // namespace sdf::parsing
