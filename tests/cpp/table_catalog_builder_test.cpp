/*
 * Checks how the catalog builder turns a stream of decoded catalog records into tables with
 * ordered columns. The fixture puts the wanted records into a fake decoder and their number into a
 * fake scanner, then runs the real builder over both. The scanner emits raw records, the builder
 * passes them to the decoder, and the tests inspect the resulting catalog. Settings on the scanner
 * must be made before a build, and they stay in force for later builds in the same test.
 */
#include "parsing/table_catalog_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain/errors.h"
#include "fake_page_storage.h"

namespace sdf::parsing {
namespace {

// Hands out one raw record per decoded record; the raw record is just the index of its decoded
// form, so each test states what the decoder yields and the scan order.
class FakeScanner : public ICatalogPageScanner {
public:
    void visit_catalog_records(domain::IPageStorage&,
                               const std::function<void(domain::ByteSpan)>& visit) override {
        // The failure comes before the first record is visited, so it does not depend on count.
        if (fail) {
            throw domain::InvalidSdfException(
                "catalog row continuation chain could not be fully resolved");
        }
        for (std::size_t i = 0; i < count; ++i) {
            // The index travels in one byte, so a test can tell at most 256 records apart. The
            // span points at this local, so it is valid only during the callback.
            const std::uint8_t raw = static_cast<std::uint8_t>(i);
            visit(domain::ByteSpan(&raw, 1));
        }
    }
    // Does nothing, so a table's page list stays empty unless the builder fills it by itself.
    void attach_table_pages(domain::IPageStorage&, const std::vector<TableDefinition*>&) override {}
    std::optional<IdentityParameters> identity_parameters(domain::IPageStorage&,
                                                          std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<std::uint32_t> stored_row_count(domain::IPageStorage&, std::uint32_t) override {
        return std::nullopt;
    }
    void visit_catalog_records_marking_losses(domain::IPageStorage& storage,
                                              const std::function<void(domain::ByteSpan)>& visit,
                                              const std::function<void()>& lost_page) override {
        if (lost_before.empty()) {
            // Without losses the plain scan does the work, and that is also the path on which fail
            // takes effect.
            return visit_catalog_records(storage, visit);
        }
        // Runs one step past the last record so that a loss after the end can be reported. With
        // count 15 and lost_before {3}, records 0 to 2 are visited, then the loss is signalled,
        // then records 3 to 14 follow.
        for (std::size_t i = 0; i <= count; ++i) {
            if (lost_before.contains(i)) {
                lost_page();
            }
            if (i < count) {
                const std::uint8_t raw = static_cast<std::uint8_t>(i);
                visit(domain::ByteSpan(&raw, 1));
            }
        }
    }
    // Must not exceed the number of records in the decoder, or its lookup throws.
    std::size_t count = 0;
    bool fail = false;
    // A lost catalog page just before the record of each of these indexes (count: after the
    // last).
    std::set<std::size_t> lost_before;
};

class FakeDecoder : public ICatalogRowDecoder {
public:
    std::optional<CatalogRecord> decode(domain::ByteSpan record) const override {
        // Reads only the first byte, so the record must not be empty. An index outside the vector
        // throws instead of reading past its end.
        return records.at(record[0]);
    }
    // Kept in scan order; a nullopt entry is a raw record that decodes to nothing.
    std::vector<std::optional<CatalogRecord>> records;
};

CatalogRecord table(const std::string& name, std::uint32_t page_id) {
    CatalogRecord r;
    r.kind = CatalogObjectKind::Table;
    r.name = name;
    r.table_page_id = page_id;
    return r;
}

// The default type 3 is one the builder keeps unchanged. Precision and scale stay unset unless a
// test fills them in.
CatalogRecord column(const std::string& owner, const std::string& name, std::uint16_t ordinal,
                     std::uint16_t type = 3, std::uint16_t size = 4) {
    CatalogRecord r;
    r.kind = CatalogObjectKind::Column;
    r.owner = owner;
    r.name = name;
    r.ordinal = ordinal;
    r.column_type = type;
    r.column_size = size;
    return r;
}

// Keeps the order of the columns vector, so comparing the result checks the sorting as well as the
// names.
std::vector<std::string> column_names(const TableDefinition& t) {
    std::vector<std::string> names;
    for (const ColumnDefinition& c : t.columns) {
        names.push_back(c.name);
    }
    return names;
}

class TableCatalogBuilderTest : public ::testing::Test {
protected:
    TableCatalog build(std::vector<std::optional<CatalogRecord>> records) {
        // The size has to be read before the vector is moved from on the next line.
        scanner_->count = records.size();
        decoder_->records = std::move(records);
        return builder_.build(storage_);
    }

    test::FakePageStorage storage_;
    std::shared_ptr<FakeScanner> scanner_ = std::make_shared<FakeScanner>();
    std::shared_ptr<FakeDecoder> decoder_ = std::make_shared<FakeDecoder>();
    // Declared last because members are initialized in declaration order and the builder needs
    // both fakes to exist. Tests keep changing the fakes through the shared pointers after this.
    TableCatalogBuilder builder_{scanner_, decoder_};
};

TEST_F(TableCatalogBuilderTest, JoinsColumnsToTheirTableInOrdinalOrder) {
    CatalogRecord price = column("Orders", "Price", 2, 19, 19);
    price.column_precision = 18;
    price.column_scale = 4;
    // The first column comes before its table in the scan.
    const TableCatalog tables =
        build({column("Orders", "Qty", 3, 1, 2), table("Orders", 1040), column("Orders", "Id", 1),
               price, table("Customers", 1041), std::nullopt});
    ASSERT_EQ(tables.size(), 2u);
    const TableDefinition& orders = tables.at("Orders");
    EXPECT_EQ(orders.name, "Orders");
    EXPECT_EQ(orders.page_id, 1040u);
    EXPECT_TRUE(orders.pages.empty());
    // The scan gave ordinals 3, 1, 2, so this order can only come from sorting by ordinal.
    EXPECT_EQ(column_names(orders), (std::vector<std::string>{"Id", "Price", "Qty"}));
    const ColumnDefinition& p = orders.columns[1];
    EXPECT_EQ(p.ordinal, 2);
    EXPECT_EQ(p.type_code, 19);
    EXPECT_EQ(p.size, 19);
    EXPECT_EQ(p.precision, 18);
    EXPECT_EQ(p.scale, 4);
    // Without precision and scale in the catalog, both are 0.
    EXPECT_EQ(orders.columns[0].precision, 0);
    EXPECT_EQ(orders.columns[0].scale, 0);
    EXPECT_TRUE(tables.at("Customers").columns.empty());
}

TEST_F(TableCatalogBuilderTest, FirstTableOfANameWinsAndColumnsJoinByExactName) {
    const TableCatalog tables =
        build({table("Orders", 10), column("Orders", "A", 1), table("Orders", 20),
               column("Orders", "B", 2), column("orders", "lower", 3),
               column("Orders ", "spaced", 4), column("Missing", "lost", 1)});
    // Columns whose owner matches no table are dropped and do not create one: "orders" differs in
    // case, "Orders " in its trailing space.
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables.at("Orders").page_id, 10u);
    // B was scanned after the second Orders record, yet it still joins the first table.
    EXPECT_EQ(column_names(tables.at("Orders")), (std::vector<std::string>{"A", "B"}));
}

TEST_F(TableCatalogBuilderTest, TypeCodesWithoutANameBecomeUnknown) {
    struct Case {
        std::uint16_t catalog_code;
        std::uint16_t type_code;
    };
    const Case cases[] = {{0, 0},      {1, 1},   {2, 0xFFFF},  {3, 3},
                          {4, 0xFFFF}, {5, 5},   {6, 0xFFFF},  {7, 7},
                          {8, 8},      {20, 20}, {21, 0xFFFF}, {0xFFFF, 0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.catalog_code);
        const TableCatalog tables = build({table("T", 1), column("T", "c", 1, c.catalog_code)});
        // An unknown code does not cost the table its column: code 2 gives a column with type
        // 0xFFFF, while code 3 stays 3.
        ASSERT_EQ(tables.at("T").columns.size(), 1u);
        EXPECT_EQ(tables.at("T").columns[0].type_code, c.type_code);
    }
}

TEST_F(TableCatalogBuilderTest, IncompleteRecordsAreSkipped) {
    // Works on a copy and clears one optional member. The member pointer is auto because the
    // fields differ in type.
    auto without = [](CatalogRecord r, auto field) {
        r.*field = std::nullopt;
        return r;
    };
    // Built as a complete table record with only the kind changed, so the kind alone must cause
    // the skip.
    CatalogRecord index = table("AnIndex", 5);
    index.kind = CatalogObjectKind::Index;
    CatalogRecord constraint = table("AConstraint", 6);
    constraint.kind = CatalogObjectKind::Constraint;
    CatalogRecord other = table("Other", 7);
    other.kind = CatalogObjectKind::Other;
    const CatalogRecord full = column("T", "kept", 9);

    // Each incomplete record lacks one field. NoPage never becomes a table, so its otherwise
    // complete column has nothing to join. The full column comes last, which shows that skipped
    // records do not end the scan.
    const TableCatalog tables = build({
        table("T", 1),
        without(table("NoPage", 2), &CatalogRecord::table_page_id),
        column("NoPage", "orphan", 1),
        without(table("", 3), &CatalogRecord::name),
        without(column("T", "no size", 1), &CatalogRecord::column_size),
        without(column("T", "no type", 2), &CatalogRecord::column_type),
        without(column("T", "no ordinal", 3), &CatalogRecord::ordinal),
        without(column("T", "no owner", 4), &CatalogRecord::owner),
        without(full, &CatalogRecord::name),
        index,
        constraint,
        other,
        full,
    });
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(column_names(tables.at("T")), (std::vector<std::string>{"kept"}));
}

TEST_F(TableCatalogBuilderTest, TablesAreKeyedInByteOrder) {
    const TableCatalog tables = build({table("b", 1), table("B", 2), table("a", 3)});
    std::vector<std::string> order;
    for (const auto& [name, t] : tables) {
        order.push_back(name);
    }
    // Uppercase sorts first: B is 0x42, a is 0x61 and b is 0x62.
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_TRUE(build({}).empty());
}

// A table whose column records a lost catalog page may have held is marked so, for the database
// to judge with its rows; gaps in ordinals and keys naming missing columns are doubts at once.
// A catalog that lost nothing doubts no table with columns.
TEST_F(TableCatalogBuilderTest, ALostCatalogPageCastsDoubtOnTheTablesItMayHaveCut) {
    // Keyed has only a column of ordinal 0, so a key entry for ordinal 3 names a column that is
    // not there.
    CatalogRecord index;
    index.kind = CatalogObjectKind::Index;
    index.owner = "Keyed";
    index.name = "IX";
    index.index_key = domain::ByteVector(20, 0);  // one 20-byte key entry: ordinal 3
    (*index.index_key)[0] = 3;
    const std::vector<std::optional<CatalogRecord>> records = {
        table("Before", 1),      column("Before", "a", 0), column("Before", "b", 1),  // lost page
        column("After", "c", 1), table("Whole", 3),        column("Whole", "d", 0),
        table("Gap", 4),         column("Gap", "e", 0),    column("Gap", "f", 2),
        table("Keyed", 5),       column("Keyed", "g", 0),  index,
        table("After", 2),       column("After", "x", 0),  table("Empty", 6)};
    // The loss falls between record 2, the last of Before, and record 3, the first of After.
    // Either table may have had more column records on that page.
    scanner_->lost_before = {3};
    TableCatalog tables = build(records);
    EXPECT_TRUE(tables.at("Before").cut_by_lost_page);
    EXPECT_TRUE(tables.at("After").cut_by_lost_page);
    EXPECT_FALSE(tables.at("Whole").cut_by_lost_page);
    // Set even on a table whose own records are all present, unlike cut_by_lost_page.
    EXPECT_TRUE(tables.at("Whole").catalog_damaged);
    EXPECT_EQ(tables.at("Whole").columns_in_doubt, std::nullopt);
    // Gap has ordinals 0 and 2 only.
    EXPECT_EQ(tables.at("Gap").columns_in_doubt, "no column record of ordinal 1 is left");
    EXPECT_EQ(tables.at("Keyed").columns_in_doubt,
              "index IX names a column that no record of it has");
    EXPECT_EQ(tables.at("Empty").columns_in_doubt, "no column record of it is left");

    // The same records are built again without the loss, so any difference in the result comes
    // from the lost page alone.
    scanner_->lost_before.clear();
    tables = build(records);
    for (const auto& [name, t] : tables) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(t.catalog_damaged);
        EXPECT_FALSE(t.cut_by_lost_page);
        // A table with no columns is doubted even in an undamaged catalog, whereas the ordinal gap
        // and the unmatched index key count only after a loss.
        EXPECT_EQ(t.columns_in_doubt.has_value(), name == "Empty");
    }
}

TEST_F(TableCatalogBuilderTest, ScannerErrorsPassThrough) {
    scanner_->fail = true;
    // Calls the builder directly, since no records are needed when the scan fails at once.
    EXPECT_THROW(builder_.build(storage_), domain::InvalidSdfException);
}

}  // namespace
}  // namespace sdf::parsing
