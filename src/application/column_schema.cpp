/*
 * Turns a parsed column definition into the schema shown to callers. The column's type code
 * selects a type entry, whose `declared` value decides whether sizes come from that entry, from
 * the column's own catalog values or are left unset; make_column_schema then adds what belongs to
 * the column itself.
 */
#include "application/column_schema.h"

#include "domain/column_types.h"

namespace sdf::application {

namespace {
constexpr std::int32_t kBytesPerUtf16Unit = 2;
}  // namespace

ColumnTypeSchema column_type_schema(const parsing::ColumnDefinition& column) {
    const domain::ColumnTypeInfo& type = domain::column_type_info(column.type_code);
    ColumnTypeSchema schema;
    schema.type_name = type.name;
    // Fields a case does not set stay empty optionals, which tells "this type has no such size"
    // apart from a size of zero.
    switch (type.declared) {
        case domain::DeclaredSizes::kPrecision:
            schema.precision = type.precision;
            schema.scale = type.scale;
            break;
        case domain::DeclaredSizes::kCatalogPrecision:
            schema.precision = column.precision;
            schema.scale = column.scale;
            break;
        case domain::DeclaredSizes::kCatalogCharacters:
            // The catalog counts bytes while callers see characters, so a stored size of 100 is
            // shown as 50.
            schema.declared_size = column.size / kBytesPerUtf16Unit;
            break;
        case domain::DeclaredSizes::kCatalogBytes:
            schema.declared_size = column.size;
            break;
        case domain::DeclaredSizes::kLongValue:
            schema.declared_size = type.declared_size;
            break;
        case domain::DeclaredSizes::kNone:
            break;
    }
    return schema;
}

ColumnSchema make_column_schema(const parsing::ColumnDefinition& column, std::uint16_t position) {
    const ColumnTypeSchema type = column_type_schema(column);
    ColumnSchema schema;
    schema.ordinal = position;
    schema.name = column.name;
    schema.type_name = type.type_name;
    schema.declared_size = type.declared_size;
    schema.precision = type.precision;
    schema.scale = type.scale;
    schema.nullable = column.nullable;
    schema.default_value = column.default_text;
    // Both flags come from the one auto_type value, so at most one is true if the two constants
    // differ.
    schema.identity = column.auto_type == parsing::ColumnDefinition::kIdentity;
    schema.rowguid = column.auto_type == parsing::ColumnDefinition::kRowGuid;
    return schema;
}

}  // namespace sdf::application
