// SqlceDatabase::recover_rows(): rows left behind outside the live rows of their tables.
#include <map>
#include <set>

#include "application/sqlce_database.h"
#include "domain/errors.h"
#include "parsing/page_format.h"
#include "parsing/table_row_layout.h"

namespace sdf::application {

namespace {

using parsing::PageSlot;
using parsing::PageView;

struct TableToRecover {
    const parsing::TableDefinition* table;
    parsing::TableRowLayout layout;
    std::set<std::uint64_t> live_pages;
};

}  // namespace

std::vector<RecoveredRow> SqlceDatabase::recover_rows() const {
    // Tables by the logical id of their root page, which every data page of theirs carries as
    // its owner id.
    std::map<std::uint32_t, TableToRecover> by_owner;
    for (const auto& [name, table] : tables_) {
        // The live pages are those of the table's page list, read on the table's first read.
        // A list that cannot be read leaves every page of the table to be taken as a copy.
        try {
            table_for_reading(name);
        } catch (const std::exception&) {
        }
        by_owner.try_emplace(
            table.page_id,
            TableToRecover{&table, parsing::TableRowLayout(table),
                           std::set<std::uint64_t>(table.pages.begin(), table.pages.end())});
    }
    std::vector<RecoveredRow> found;
    auto keep = [&](const TableToRecover& owner, std::uint64_t page, std::uint64_t slot,
                    RecoveredRow::Source source, const domain::ByteVector& bytes) {
        try {
            found.push_back({owner.table->name, page, slot, source,
                             row_decoder_->decode_row(owner.layout, bytes)});
        } catch (const std::exception&) {
            // Bytes that no longer decode as a row of the table are no row to recover.
        }
    };
    for (std::uint64_t number = 1; number < storage_->page_count(); ++number) {
        const PageView page(storage_->read_page(number));
        // A page whose checksum fails holds nothing that can be trusted as a row: a strict
        // database raises, one opened for salvage notes the page and goes on.
        if (!page.checksum_ok()) {
            const std::string fault = "page " + std::to_string(number) +
                                      ": its checksum fails; its rows are not recovered";
            if (!damage_notes_) {
                throw domain::PageFaultException(fault, number);
            }
            damage_notes_->add(fault);
            continue;
        }
        if (!page.is_data_page()) {
            continue;
        }
        const auto owner = by_owner.find(page.owner_id());
        if (owner == by_owner.end()) {
            continue;  // the catalog's pages, and those of objects no table has
        }
        if (owner->second.live_pages.contains(number)) {
            // A freed slot keeps its record's first fragment only: the rest of a longer row
            // may already serve another, so only whole one-fragment rows are taken.
            for (const PageSlot& slot : page.parse_freed_slots()) {
                if (slot.starts_record && !slot.has_continuation) {
                    const domain::ByteSpan payload = slot.payload();
                    keep(owner->second, number, slot.slot_index, RecoveredRow::Source::kFreeSlot,
                         domain::ByteVector(payload.begin(), payload.end()));
                }
            }
            continue;
        }
        // A page of the table that its page list does not name: an older copy. Its rows are
        // joined as a walk joins them, their continuations found through the current map.
        const std::vector<std::uint64_t> just_this_page{number};
        for (const PageSlot& slot : page.parse_slots()) {
            if (!slot.starts_record) {
                continue;
            }
            try {
                const parsing::AssembledRow joined =
                    row_reassembler_->assemble(*storage_, just_this_page, {0, slot.slot_index});
                keep(owner->second, number, slot.slot_index, RecoveredRow::Source::kStalePage,
                     joined.bytes);
            } catch (const std::exception&) {
                // A chain that no longer leads anywhere: nothing whole to recover.
            }
        }
    }
    return found;
}

}  // namespace sdf::application
