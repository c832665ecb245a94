/*
 * Turns the catalog's raw constraint and index records of a table into the key and index
 * descriptions callers see. The four public functions pick out the records they need and pass them
 * to shared helpers: a constraint leads by name to an index, the index to its key ordinals, and
 * those to column names. A foreign key takes its own columns straight from its ordinals and
 * follows the index route in the referred table. Nothing is cached or modified, so a damaged
 * record surfaces as an exception only when a call needs it.
 */
#include "application/table_keys.h"

#include <algorithm>
#include <array>

#include "domain/errors.h"

namespace sdf::application {

namespace {
using parsing::ConstraintDefinition;
using parsing::IndexDefinition;
using parsing::TableDefinition;

// SysConstraintOnDelete / SysConstraintOnUpdate of a foreign key, by stored value.
constexpr std::array<std::string_view, 4> kReferentialActions{"NO ACTION", "CASCADE", "SET NULL",
                                                              "SET DEFAULT"};

// Being noreturn, it lets callers dereference an optional or iterator right after the check that
// calls it.
[[noreturn]] void damaged(const TableDefinition& table, const std::string& what) {
    throw domain::InvalidSdfException("table " + table.name + ": " + what);
}

// The result follows the order of the ordinals, not of the table's columns: ordinals {3, 1} give
// the name of column 3, then that of column 1. An absent list throws, while a present but empty
// one gives no names. The owner text serves only the error message.
std::vector<std::string> column_names(const TableDefinition& table,
                                      const std::optional<std::vector<std::uint16_t>>& ordinals,
                                      const std::string& owner) {
    if (!ordinals) {
        damaged(table, owner + " has no readable key");
    }
    std::vector<std::string> names;
    names.reserve(ordinals->size());
    for (const std::uint16_t ordinal : *ordinals) {
        // Matched on the stored ordinal, not used as a position in the vector, so gaps or another
        // column order do no harm.
        const auto column = std::find_if(
            table.columns.begin(), table.columns.end(),
            [ordinal](const parsing::ColumnDefinition& c) { return c.ordinal == ordinal; });
        if (column == table.columns.end()) {
            damaged(table, owner + " names column ordinal " + std::to_string(ordinal) +
                               ", which the table does not have");
        }
        names.push_back(column->name);
    }
    return names;
}

// The reference points into the table's own index list and lasts only as long as that list is
// unchanged. Names must match exactly.
const IndexDefinition& index_named(const TableDefinition& table,
                                   const std::optional<std::string>& name,
                                   const std::string& owner) {
    if (!name) {
        damaged(table, owner + " names no index");
    }
    const auto found =
        std::find_if(table.indexes.begin(), table.indexes.end(),
                     [&name](const IndexDefinition& index) { return index.name == *name; });
    if (found == table.indexes.end()) {
        damaged(table, owner + " names index " + *name + ", which the table does not have");
    }
    return *found;
}

std::vector<std::string> index_columns(const TableDefinition& table, const IndexDefinition& index) {
    return column_names(table, index.key_ordinals, "index " + index.name);
}

// Null means the table has no primary key, which is not damage; the first such constraint is
// taken.
const ConstraintDefinition* primary_key_constraint(const TableDefinition& table) {
    for (const ConstraintDefinition& constraint : table.constraints) {
        if (constraint.type == ConstraintDefinition::kPrimaryKey) {
            return &constraint;
        }
    }
    return nullptr;
}

// Stored value 1 gives CASCADE; 4 or an absent value throws. The view returned refers to a string
// literal, so it stays valid after the catalog is gone.
std::string_view referential_action(const TableDefinition& table,
                                    const std::optional<std::uint32_t>& value,
                                    const std::string& owner) {
    if (!value || *value >= kReferentialActions.size()) {
        damaged(table, owner + " has no known referential action");
    }
    return kReferentialActions[*value];
}
}  // namespace

std::optional<PrimaryKey> primary_key_of(const TableDefinition& table) {
    const ConstraintDefinition* constraint = primary_key_constraint(table);
    if (constraint == nullptr) {
        return std::nullopt;
    }
    const std::string owner = "primary key " + constraint->name;
    return PrimaryKey{
        .name = constraint->name,
        .columns = index_columns(table, index_named(table, constraint->index, owner))};
}

std::vector<IndexSchema> indexes_of(const TableDefinition& table) {
    const ConstraintDefinition* key = primary_key_constraint(table);
    // Pointers are sorted so that the table's own list keeps its order.
    std::vector<const IndexDefinition*> ordered;
    for (const IndexDefinition& index : table.indexes) {
        ordered.push_back(&index);
    }
    // Stable, so indexes sharing an ordinal stay in catalog order: ordinals 2, 1, 2 come out as
    // the second, the first, the third.
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const IndexDefinition* a, const IndexDefinition* b) { return a->ordinal < b->ordinal; });
    std::vector<IndexSchema> indexes;
    indexes.reserve(ordered.size());
    for (const IndexDefinition* index : ordered) {
        // A primary key that names no index just leaves the flag false here, whereas
        // primary_key_of throws for it.
        indexes.push_back(
            IndexSchema{.name = index->name,
                        .columns = index_columns(table, *index),
                        .unique = index->unique,
                        .primary_key = key != nullptr && key->index && *key->index == index->name});
    }
    return indexes;
}

std::vector<ForeignKey> foreign_keys_of(const parsing::TableCatalog& tables,
                                        const TableDefinition& table) {
    std::vector<ForeignKey> keys;
    for (const ConstraintDefinition& constraint : table.constraints) {
        if (constraint.type != ConstraintDefinition::kForeignKey) {
            continue;
        }
        const std::string owner = "foreign key " + constraint.name;
        if (!constraint.target_table) {
            damaged(table, owner + " names no referred table");
        }
        const auto target = tables.find(*constraint.target_table);
        if (target == tables.end()) {
            damaged(table, owner + " refers to table " + *constraint.target_table +
                               ", which does not exist");
        }
        // The referred index is looked up in the target table, so an error there is reported under
        // the target's name, with the foreign key named in the text. The target may be this same
        // table.
        ForeignKey key{
            .name = constraint.name,
            .columns = column_names(table, constraint.key_ordinals, owner),
            .referred_table = target->second.name,
            .referred_columns = index_columns(
                target->second, index_named(target->second, constraint.target_index, owner)),
            .on_delete = referential_action(table, constraint.on_delete, owner),
            .on_update = referential_action(table, constraint.on_update, owner)};
        // Columns pair up by position, so two columns against an index of one would leave the
        // second without a partner.
        if (key.columns.size() != key.referred_columns.size()) {
            damaged(table, owner + " has " + std::to_string(key.columns.size()) +
                               " columns but refers to " +
                               std::to_string(key.referred_columns.size()));
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

// Columns come from the index backing the constraint, in that index's key order; one unreadable
// constraint fails the whole call.
std::vector<UniqueConstraint> unique_constraints_of(const TableDefinition& table) {
    std::vector<UniqueConstraint> constraints;
    for (const ConstraintDefinition& constraint : table.constraints) {
        if (constraint.type == ConstraintDefinition::kUnique) {
            const std::string owner = "unique constraint " + constraint.name;
            constraints.push_back(UniqueConstraint{
                .name = constraint.name,
                .columns = index_columns(table, index_named(table, constraint.index, owner))});
        }
    }
    return constraints;
}

}  // namespace sdf::application
