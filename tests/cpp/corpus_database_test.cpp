// Real engine-written files (the corpus next to the repository) read end to end through the
// platform's own file code (pread on POSIX, ReadFile with offsets on Windows) and the whole read
// path: every table of every file read, row counts and chosen values compared with what the
// corpus's expected values hold, and the integrity check clean. These run also cross-compiled,
// under emulation (big-endian s390x, aarch64) and under Wine, so any load of a stored number in
// the processor's own byte order, or a path handed to Windows in the wrong encoding, fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus_dir.h"
#include "application/composition_root.h"
#include "application/sqlce_database.h"
#include "value_text.h"

namespace sdf::application {
namespace {

namespace fs = std::filesystem;

using test::kCorpusDir;

// A path as the reader takes it: UTF-8 bytes, whatever the platform's own encoding of names.
std::string utf8_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string text(const std::string& utf8) {
    return "text " + test::hex_of_text(utf8);
}

struct ExpectedCell {
    const char* column;
    std::string value;  // as test::describe gives it
};

struct CorpusCase {
    const char* file;
    const char* password;
    const char* table;
    std::size_t rows;
    std::vector<ExpectedCell> first_row;
};

const std::vector<CorpusCase>& corpus_cases() {
    static const std::vector<CorpusCase> cases = {
        {"northwind-35.sdf",
         "",
         "Order Details",
         2820,
         {{"Order ID", "int 10000"},
          {"Product ID", "int 17"},
          {"Unit Price", "money 27.0000"},
          {"Quantity", "int 4"},
          {"Discount", "double 0"}}},
        {"northwind-35.sdf",
         "",
         "Orders",
         1078,
         {{"Customer ID", text("FRANS")},
          {"Ship Name", text("Franchi S.p.A.")},
          {"Ship Region", "none"},
          {"Freight", "money 4.4500"}}},
        {"chinook-40.sdf",
         "",
         "Invoice",
         412,
         {{"InvoiceId", "int 1"},
          {"BillingAddress", text("Theodor-Heuss-Stra\xC3\x9F"
                                  "e 34")},
          {"BillingState", "none"},
          {"Total", "numeric p10 s2 +198"}}},
        {"chinook-40.sdf",
         "",
         "Track",
         3503,
         {{"Name", text("For Those About To Rock (We Salute You)")},
          {"Milliseconds", "int 343719"},
          {"Bytes", "int 11170334"},
          {"UnitPrice", "numeric p10 s2 +99"}}},
        {"ksr-35-encrypted.sdf",
         "12341234",
         "T_FILE_LIST",
         21,
         {{"FILE_NO", "int 19"},
          {"FILE_NAME", text("administration.config")},
          {"FILE_SIZE", "int 18258"}}},
        {"dentist-40-encrypted.sdf",
         "database32",
         "Administrator",
         2,
         {{"Id", "int 10"}, {"FirstName", text("SundjerBob")}, {"LastName", text("Kockasti")}}},
    };
    return cases;
}

// Every row of a table, in storage order, as the Python read_table gathers them.
std::vector<domain::DecodedRow> read_rows(const SqlceDatabase& db, const std::string& table) {
    std::vector<domain::DecodedRow> rows;
    const application::TableRowRange range = db.iterate_table(table);
    for (auto it = range.begin(); it != range.end(); ++it) {
        rows.push_back(*it);
    }
    return rows;
}

class CorpusDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (kCorpusDir.empty() || !fs::is_directory(kCorpusDir)) {
            GTEST_SKIP() << "corpus folder not found (" << kCorpusDir
                         << "); real-file reads skipped";
        }
    }

    // Reads the case's table from `path` and compares its row count and first row.
    static void expect_table(const std::string& path, const CorpusCase& c) {
        const std::shared_ptr<SqlceDatabase> opened = open_database(path, c.password);
        const SqlceDatabase& db = *opened;
        const std::vector<domain::DecodedRow> rows = read_rows(db, c.table);
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(db.row_count(c.table), c.rows);
        for (const ExpectedCell& cell : c.first_row) {
            SCOPED_TRACE(cell.column);
            const domain::DecodedRow& row = rows.front();
            const auto found = std::find_if(row.begin(), row.end(), [&](const auto& named) {
                return named.first == cell.column;
            });
            ASSERT_NE(found, row.end());
            EXPECT_EQ(test::describe(found->second), cell.value);
        }
    }
};

TEST_F(CorpusDatabaseTest, TablesReadThroughTheFileHoldTheExpectedRows) {
    for (const CorpusCase& c : corpus_cases()) {
        SCOPED_TRACE(std::string(c.file) + " " + c.table);
        expect_table(utf8_path(kCorpusDir / c.file), c);
    }
}

// Every table of every file read, and the integrity check (which walks every page, row and long
// value against the counts the file stores) finds nothing wrong.
TEST_F(CorpusDatabaseTest, EveryFileReadsWholeAndChecksSound) {
    struct File {
        const char* name;
        const char* password;
    };
    const File files[] = {
        {"bakery-40.sdf", ""},
        {"chinook-40.sdf", ""},
        {"codeindex-35sp2.sdf", ""},
        {"dentist-40-encrypted.sdf", "database32"},
        {"ksr-35-encrypted.sdf", "12341234"},
        {"movietheatre-40.sdf", ""},
        {"musicstore-40.sdf", ""},
        {"northwind-35.sdf", ""},
        {"northwind-40.sdf", ""},
        {"tsort-35-sync.sdf", ""},
        {"umbraco-40.sdf", ""},
    };
    for (const File& file : files) {
        SCOPED_TRACE(file.name);
        const std::shared_ptr<SqlceDatabase> opened =
            open_database(utf8_path(kCorpusDir / file.name), file.password);
        const SqlceDatabase& db = *opened;
        const std::vector<std::string> tables = db.list_tables();
        EXPECT_FALSE(tables.empty());
        for (const std::string& table : tables) {
            SCOPED_TRACE(table);
            EXPECT_EQ(read_rows(db, table).size(), db.row_count(table));
        }
        const std::vector<IntegrityProblem> problems = db.check();
        EXPECT_TRUE(problems.empty())
            << problems.size() << " problems, the first: " << problems.front().message;
    }
}

// A copy of a corpus file under a folder and a name that are not ASCII: on Windows the UTF-8 path
// must reach CreateFileW as the same name in UTF-16, not through the ANSI code page.
TEST_F(CorpusDatabaseTest, OpensAFileWhoseNameIsNotAscii) {
    const fs::path folder =
        fs::temp_directory_path() /
        fs::path(u8"tamarack-\u00e9t\u00e9-\u0434\u0430\u043d\u043d\u044b\u0435");
    fs::create_directories(folder);
    const fs::path copy = folder / fs::path(u8"\u6570\u636e-ksr-\u00fc.sdf");
    const CorpusCase& encrypted = corpus_cases()[4];
    ASSERT_STREQ(encrypted.file, "ksr-35-encrypted.sdf");
    // The corpus may be read-only, and so the copy: Windows neither replaces nor deletes a
    // read-only file, so it is made writable (also one left by an earlier run).
    if (fs::exists(copy)) {
        fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    }
    fs::copy_file(kCorpusDir / encrypted.file, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    expect_table(utf8_path(copy), encrypted);
    EXPECT_EQ(
        open_database(utf8_path(copy), encrypted.password)->list_tables(),
        open_database(utf8_path(kCorpusDir / encrypted.file), encrypted.password)->list_tables());
    fs::remove_all(folder);
}

}  // namespace
}  // namespace sdf::application
