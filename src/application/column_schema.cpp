#include "application/column_schema.h"

#include "domain/column_types.h"

namespace sdf::application {

namespace {
namespace type = domain::column_type;

// Declared sizes of the long types: the largest value a column of the type may hold.
constexpr std::int32_t kNTextDeclaredSize = 536870911;   // 2^29 - 1 characters
constexpr std::int32_t kImageDeclaredSize = 1073741823;  // 2^30 - 1 bytes
constexpr std::int32_t kBytesPerUtf16Unit = 2;
}  // namespace

ColumnSchema make_column_schema(const parsing::ColumnDefinition& column, std::uint16_t position) {
    ColumnSchema schema;
    schema.ordinal = position;
    schema.name = column.name;
    schema.type_name = domain::column_type_name(column.type_code);
    auto set_precision = [&schema](std::uint8_t precision, std::optional<std::uint8_t> scale) {
        schema.precision = precision;
        schema.scale = scale;
    };
    switch (column.type_code) {
        case type::kTinyInt:
            set_precision(3, std::nullopt);
            break;
        case type::kSmallInt:
            set_precision(5, std::nullopt);
            break;
        case type::kInt:
            set_precision(10, std::nullopt);
            break;
        case type::kBigInt:
            set_precision(19, std::nullopt);
            break;
        case type::kNChar:
        case type::kNVarChar:
            schema.declared_size = column.size / kBytesPerUtf16Unit;
            break;
        case type::kNText:
            schema.declared_size = kNTextDeclaredSize;
            break;
        case type::kBinary:
        case type::kVarBinary:
            schema.declared_size = column.size;
            break;
        case type::kImage:
            schema.declared_size = kImageDeclaredSize;
            break;
        case type::kDateTime:
            set_precision(23, 3);
            break;
        case type::kBit:
            set_precision(1, 0);
            break;
        case type::kReal:
            set_precision(24, std::nullopt);
            break;
        case type::kFloat:
            set_precision(53, std::nullopt);
            break;
        case type::kMoney:
            set_precision(19, 4);
            break;
        case type::kNumeric:
            set_precision(column.precision, column.scale);
            break;
        default:
            break;  // uniqueidentifier, rowversion and unknown types carry no sizes
    }
    return schema;
}

}  // namespace sdf::application
