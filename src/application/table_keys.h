#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/table_definition.h"

namespace sdf::application {

// A table's keys and indexes as shown to callers: column names instead of catalog ordinals,
// each checked against the tables it names. Every function below throws InvalidSdfException
// when a record it needs is damaged (a key naming a column that does not exist, a foreign key
// naming a table or index that does not exist); nothing else of the database depends on them.

struct PrimaryKey {
    std::string name;
    std::vector<std::string> columns;  // in key order
    bool operator==(const PrimaryKey&) const = default;
};

struct IndexSchema {
    std::string name;
    std::vector<std::string> columns;  // in key order
    bool unique = false;
    bool primary_key = false;  // the index backs the table's primary key
    bool operator==(const IndexSchema&) const = default;
};

struct ForeignKey {
    std::string name;
    std::vector<std::string> columns;
    std::string referred_table;
    std::vector<std::string> referred_columns;  // the referred index's key columns, in order
    std::string_view on_delete;                 // "NO ACTION", "CASCADE", "SET NULL", "SET DEFAULT"
    std::string_view on_update;
    bool operator==(const ForeignKey&) const = default;
};

struct UniqueConstraint {
    std::string name;
    std::vector<std::string> columns;
    bool operator==(const UniqueConstraint&) const = default;
};

std::optional<PrimaryKey> primary_key_of(const parsing::TableDefinition& table);
// In the order the table keeps them (SysObjectOrdinal).
std::vector<IndexSchema> indexes_of(const parsing::TableDefinition& table);
std::vector<ForeignKey> foreign_keys_of(const parsing::TableCatalog& tables,
                                        const parsing::TableDefinition& table);
std::vector<UniqueConstraint> unique_constraints_of(const parsing::TableDefinition& table);

}  // namespace sdf::application
