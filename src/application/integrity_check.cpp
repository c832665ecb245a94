// SqlceDatabase::check(): the whole file read with the strictness of an integrity check.
#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "application/sqlce_database.h"
#include "domain/errors.h"
#include "domain/header_page.h"
#include "parsing/page_format.h"
#include "parsing/page_verification.h"

namespace sdf::application {

namespace {

constexpr std::array<ProblemKindInfo, 11> kProblemKinds{{
    {ProblemKind::kHeaderChecksum, "header_checksum", Severity::kDamage},
    {ProblemKind::kPageList, "page_list", Severity::kDamage},
    {ProblemKind::kPageChecksum, "page_checksum", Severity::kDamage},
    {ProblemKind::kWrongPage, "wrong_page", Severity::kDamage},
    {ProblemKind::kRow, "row", Severity::kDamage},
    {ProblemKind::kValue, "value", Severity::kDamage},
    {ProblemKind::kRowCount, "row_count", Severity::kDamage},
    {ProblemKind::kIndex, "index", Severity::kDamage},
    {ProblemKind::kConstraint, "constraint", Severity::kDamage},
    // Data the engine would have refused, read back as stored: reads give it unchanged.
    {ProblemKind::kConstraintViolation, "constraint_violation", Severity::kNote},
    // Nothing reads the page, so no read changes.
    {ProblemKind::kUnusedPageDamaged, "unused_page_damaged", Severity::kNote},
}};

constexpr bool in_enumeration_order() {
    for (std::size_t i = 0; i < kProblemKinds.size(); ++i) {
        if (static_cast<std::size_t>(kProblemKinds[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(in_enumeration_order(), "problem_kind_info indexes the table by kind");

}  // namespace

std::span<const ProblemKindInfo> problem_kinds() {
    return kProblemKinds;
}

const ProblemKindInfo& problem_kind_info(ProblemKind kind) {
    return kProblemKinds[static_cast<std::size_t>(kind)];
}

namespace {

using parsing::ConstraintDefinition;
using parsing::PageView;
using parsing::TableDefinition;

class ProblemList {
public:
    void add(ProblemKind kind, const std::string& table, std::optional<std::uint64_t> page,
             std::optional<std::uint64_t> slot, std::string message) {
        problems_.push_back({kind, table, page, slot, std::move(message)});
    }
    std::vector<IntegrityProblem> take() { return std::move(problems_); }
    std::size_t size() const { return problems_.size(); }
    const std::vector<IntegrityProblem>& view() const { return problems_; }

private:
    std::vector<IntegrityProblem> problems_;
};

void check_header(domain::ByteSpan header, ProblemList& problems) {
    if (header.size() < domain::kPageSize || domain::header_checksum_matches(header)) {
        return;
    }
    const std::uint32_t computed = domain::computed_header_checksum(header);
    const std::uint32_t stored = domain::stored_header_checksum(header);
    problems.add(ProblemKind::kHeaderChecksum, "", 0, std::nullopt,
                 "header checksum is " + std::to_string(stored) + ", the header's bytes give " +
                     std::to_string(computed));
}

// Every page of a table's list is a data page owned by the table, and is listed once.
void check_page_list(domain::IPageStorage& storage, const TableDefinition& table,
                     ProblemList& problems) {
    std::set<std::uint64_t> seen;
    for (const std::uint64_t page_number : table.pages) {
        if (!seen.insert(page_number).second) {
            problems.add(ProblemKind::kPageList, table.name, page_number, std::nullopt,
                         "the page list names page " + std::to_string(page_number) + " twice");
            continue;
        }
        const PageView page(storage.read_page(page_number));
        if (!page.checksum_ok()) {
            problems.add(ProblemKind::kPageChecksum, table.name, page_number, std::nullopt,
                         "the page list names a page whose checksum fails");
        } else if (!page.is_data_page()) {
            problems.add(ProblemKind::kPageList, table.name, page_number, std::nullopt,
                         "the page list names a page that is not a data page");
        } else if (page.owner_id() != table.page_id) {
            problems.add(ProblemKind::kPageList, table.name, page_number, std::nullopt,
                         "the page list names a data page of the object with root " +
                             std::to_string(page.owner_id()));
        }
    }
}

// Reads every long value of the row to its end: its pages are verified as they are read.
void read_long_values(const domain::DecodedRow& row) {
    for (const auto& [column, value] : row) {
        if (const auto* lob = std::get_if<domain::LazyLob>(&value)) {
            for (std::uint64_t i = 0; i < lob->source()->chunk_count(); ++i) {
                (void)lob->source()->read_chunk(i);
            }
        }
    }
}

// A NULL in a column declared NOT NULL: the engine stored it, so it is data that breaks its
// declaration, listed (no damage: every reader gets it the same).
void check_declarations(const domain::DecodedRow& row, const TableDefinition& table,
                        std::uint64_t page, std::uint64_t slot, ProblemList& problems) {
    for (std::size_t i = 0; i < row.size() && i < table.columns.size(); ++i) {
        if (!table.columns[i].nullable &&
            std::holds_alternative<std::monostate>(row[i].second)) {
            problems.add(ProblemKind::kConstraintViolation, table.name, page, slot,
                         "column " + table.columns[i].name +
                             " is declared NOT NULL and holds NULL");
        }
    }
}

// Every row joined and decoded, its long values made and read; the walk's end against the stored
// count. A page of the list that is not the table's was reported with the list; the rows it
// held are the shortfall of the count, which is then not reported again.
void check_rows(const TableRowRange& range, const TableDefinition& table, ProblemList& problems,
                bool list_reported) {
    auto it = range.end();
    while (true) {
        try {
            ++it;
            if (!it.at_end() && it.has_row()) {
                read_long_values(*it);
                check_declarations(*it, table, table.pages[it.cursor().page_index],
                                   it.cursor().slot, problems);
            }
        } catch (const domain::PageFaultException& error) {
            if (!it.at_end() && it.cursor().slot >= parsing::data_page::kMaxSlots) {
                if (!list_reported) {
                    problems.add(ProblemKind::kWrongPage, table.name, error.page(), std::nullopt,
                                 error.what());
                    list_reported = true;
                }
                continue;
            }
            const parsing::RowCursor cursor = it.cursor();
            problems.add(ProblemKind::kRow, table.name, table.pages[cursor.page_index], cursor.slot,
                         error.what());
            continue;
        } catch (const domain::DamagedValueException& error) {
            const parsing::RowCursor cursor = it.cursor();
            problems.add(ProblemKind::kValue, table.name, table.pages[cursor.page_index], cursor.slot,
                         error.what());
            continue;
        } catch (const std::exception& error) {
            if (it.at_end()) {
                if (!list_reported) {
                    problems.add(ProblemKind::kRowCount, table.name, std::nullopt, std::nullopt,
                                 error.what());
                }
                return;
            }
            const parsing::RowCursor cursor = it.cursor();
            problems.add(ProblemKind::kRow, table.name, table.pages[cursor.page_index], cursor.slot,
                         error.what());
            continue;
        }
        if (it.at_end()) {
            return;
        }
    }
}

bool has_column(const TableDefinition& table, std::uint16_t ordinal) {
    return std::any_of(table.columns.begin(), table.columns.end(),
                       [ordinal](const auto& column) { return column.ordinal == ordinal; });
}

const parsing::IndexDefinition* find_index(const TableDefinition& table, const std::string& name) {
    for (const auto& index : table.indexes) {
        if (index.name == name) {
            return &index;
        }
    }
    return nullptr;
}

void check_keys(const parsing::TableCatalog& tables, const TableDefinition& table,
                ProblemList& problems) {
    for (const auto& index : table.indexes) {
        // A record without its key field says nothing to check against; only keys that are
        // there are compared with the table.
        if (!index.key_ordinals) {
            continue;
        }
        for (const std::uint16_t ordinal : *index.key_ordinals) {
            if (!has_column(table, ordinal)) {
                problems.add(ProblemKind::kIndex, table.name, std::nullopt, std::nullopt,
                             "index " + index.name + " names column ordinal " +
                                 std::to_string(ordinal) + ", which the table lacks");
            }
        }
    }
    for (const ConstraintDefinition& constraint : table.constraints) {
        auto problem = [&](const std::string& what) {
            problems.add(ProblemKind::kConstraint, table.name, std::nullopt, std::nullopt,
                         "constraint " + constraint.name + " " + what);
        };
        if (!constraint.type) {
            problem("has no type");
            continue;
        }
        const std::uint32_t type = *constraint.type;
        if ((type == ConstraintDefinition::kPrimaryKey || type == ConstraintDefinition::kUnique) &&
            !(constraint.index && find_index(table, *constraint.index))) {
            problem("names no index of its table");
        }
        if (type != ConstraintDefinition::kForeignKey) {
            continue;
        }
        const auto target =
            constraint.target_table ? tables.find(*constraint.target_table) : tables.end();
        if (target == tables.end()) {
            problem("refers to a table the catalog lacks");
            continue;
        }
        const parsing::IndexDefinition* target_index =
            constraint.target_index ? find_index(target->second, *constraint.target_index)
                                    : nullptr;
        if (target_index == nullptr) {
            problem("refers to an index that table " + target->first + " lacks");
        }
        if (!constraint.key_ordinals) {
            continue;
        }
        for (const std::uint16_t ordinal : *constraint.key_ordinals) {
            if (!has_column(table, ordinal)) {
                problem("names column ordinal " + std::to_string(ordinal) +
                        ", which the table lacks");
            }
        }
        if (target_index != nullptr && target_index->key_ordinals &&
            target_index->key_ordinals->size() != constraint.key_ordinals->size()) {
            problem("has " + std::to_string(constraint.key_ordinals->size()) +
                    " key columns, the index it refers to " +
                    std::to_string(target_index->key_ordinals->size()));
        }
    }
}

// Every page's checksum, the pages no table read included: a damaged page that nothing reads now
// is listed (it changes no read, so it is no fault of the file's content on its own), once.
void check_unused_pages(domain::IPageStorage& storage, ProblemList& problems) {
    std::set<std::uint64_t> reported;
    for (const IntegrityProblem& problem : problems.view()) {
        if (problem.page) {
            reported.insert(*problem.page);
        }
    }
    // The header page is checked from its stored bytes (check_header).
    for (std::uint64_t page = 1; page < storage.page_count(); ++page) {
        if (reported.contains(page) || storage.read_page(page).checksum_ok()) {
            continue;
        }
        const PageView view(storage.read_page(page));
        problems.add(ProblemKind::kUnusedPageDamaged, "", page, std::nullopt,
                     "page " + std::to_string(page) + ", which no table reads: " +
                         parsing::page_fault(view, parsing::expect_page(view.kind()))
                             .value_or(""));
    }
}

}  // namespace

std::vector<IntegrityProblem> SqlceDatabase::check() const {
    ProblemList problems;
    check_header(header_, problems);
    for (const auto& [name, table] : tables_) {
        // Page lists are read on a table's first read; one that names a page past the end of
        // the file is a problem of this table.
        try {
            table_for_reading(name);
        } catch (const std::exception& error) {
            problems.add(ProblemKind::kPageList, name, std::nullopt, std::nullopt, error.what());
            continue;
        }
        const std::size_t before = problems.size();
        check_page_list(*storage_, table, problems);
        check_rows(iterate_table(name), table, problems, problems.size() != before);
        check_keys(tables_, table, problems);
    }
    check_unused_pages(*storage_, problems);
    return problems.take();
}

}  // namespace sdf::application
