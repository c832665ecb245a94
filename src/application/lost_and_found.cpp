// SqlceDatabase::lost_and_found(): the rows a salvaged database holds that no table can take.
#include <map>
#include <set>

#include "application/sqlce_database.h"
#include "parsing/catalog_page_scanner.h"
#include "parsing/page_format.h"

namespace sdf::application {

namespace {

// Every row head of `pages` (verified pages of one owner, in list order), joined; a row whose
// fragments cannot be joined is stepped past (its bytes are not whole, so they are no row).
void collect_rows(domain::IPageStorage& storage, parsing::IRowFragmentReassembler& reassembler,
                  const std::vector<std::uint64_t>& pages, const std::string& table,
                  std::uint32_t owner_id, std::vector<LostRow>& out) {
    parsing::RowCursor from{0, 0};
    while (true) {
        std::optional<parsing::RowCursor> head;
        try {
            head = reassembler.find_head(storage, pages, from);
        } catch (const std::exception&) {
            ++from.page_index;  // a page that cannot be read holds no head to find
            from.slot = 0;
            if (from.page_index >= pages.size()) {
                return;
            }
            continue;
        }
        if (!head) {
            return;
        }
        try {
            parsing::AssembledRow row = reassembler.assemble(storage, pages, *head);
            out.push_back(LostRow{table, owner_id, pages[head->page_index], head->slot,
                                  std::move(row.bytes)});
        } catch (const std::exception&) {
            // A chain that no longer leads anywhere: not a whole row.
        }
        from = {head->page_index, head->slot + 1};
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SqlceDatabase::tables_held_aside() const {
    ensure_open();
    std::vector<std::pair<std::string, std::string>> held;
    for (const auto& [name, table] : held_aside_) {
        held.emplace_back(name, table.columns_in_doubt.value_or(""));
    }
    return held;
}

std::vector<LostRow> SqlceDatabase::lost_and_found() const {
    ensure_open();
    std::vector<LostRow> found;
    if (!damage_notes_) {
        return found;  // a strict database holds nothing aside and never scans
    }
    const std::lock_guard lock(lost_and_found_mutex_);
    // The rows of the tables held aside, from their own page lists.
    std::set<std::uint32_t> known_owners{parsing::catalog_layout::kCatalogRootPageId};
    for (const auto& [name, table] : tables_) {
        known_owners.insert(table.page_id);
    }
    for (auto& [name, table] : held_aside_) {
        known_owners.insert(table.page_id);
        if (table.pages.empty()) {
            catalog_scanner_->attach_table_pages(*storage_, {&table});
        }
        std::vector<std::uint64_t> verified;
        for (std::size_t i = 0; i < table.pages.size(); ++i) {
            const parsing::PageView page(storage_->read_page(table.pages[i]));
            if (page.checksum_ok() && page.is_data_page() && page.owner_id() == table.page_id) {
                verified.push_back(table.pages[i]);
            }
        }
        collect_rows(*storage_, *row_reassembler_, verified, name, table.page_id, found);
    }
    // Data pages the map places under their own id whose owner is no table the catalog names:
    // the rows of tables whose catalog records are lost (only a catalog that lost pages can
    // have lost one). Pages the map does not place are older copies (or free), whose rows are
    // no live rows of anything.
    std::map<std::uint32_t, std::vector<std::uint64_t>> orphans;
    for (std::uint64_t number = 1; catalog_lost_pages_ && number < storage_->page_count();
         ++number) {
        const parsing::PageView page(storage_->read_page(number));
        if (!page.checksum_ok() || !page.is_data_page() || known_owners.contains(page.owner_id())) {
            continue;
        }
        std::optional<std::uint64_t> placed;
        try {
            placed = resolver_->resolve(*storage_, page.own_logical_id());
        } catch (const std::exception&) {
        }
        if (placed == number) {
            orphans[page.owner_id()].push_back(number);
        }
    }
    for (const auto& [owner, pages] : orphans) {
        collect_rows(*storage_, *row_reassembler_, pages, std::string(), owner, found);
    }
    return found;
}

}  // namespace sdf::application
