/*
 * Turns the bytes of one catalog row into a CatalogRecord. A constant table of columns is made
 * once into a RecordLayout, which gives every column its place, and that layout is boiled down
 * into one plan per object kind, holding just the columns worth reading. Decoding reads the kind
 * code first, picks the plan by it, then copies fixed values, bits and variable-length values in
 * that order, checking the record's length before each area is used. Layout and plans are built on
 * first use and only read afterwards, so nothing is carried from one record to the next.
 */
#include "parsing/catalog_row_decoder.h"

#include "domain/row_values.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "parsing/page_format.h"
#include "parsing/record_layout.h"

namespace sdf::parsing {

namespace {
using domain::StorageClass;

// Kind codes as stored in SysObjectType; a catalog column marked with one of them applies only
// to records of that kind, one marked kAll to every record.
enum KindCode : std::uint16_t {
    // Also selects the plan for a record whose kind code is none of the four below; such a record
    // yields only the columns common to every kind.
    kAll = 0,
    // The codes are distinct bits but are compared as whole values, never masked: a stored 6 is
    // not "index and column" but an unknown kind.
    kTableCode = 1,
    kIndexCode = 2,
    kColumnCode = 4,
    kConstraintCode = 8,
};

// Where a catalog column's value goes in CatalogRecord; kDiscard for the columns that only take
// up room.
enum class Field {
    // make_plan drops these columns from the steps, yet they stay in the layout, since the places
    // of the columns around them depend on their widths.
    kDiscard,
    kOwner,
    kName,
    kOrdinal,
    kTablePageId,
    kColumnType,
    kColumnSize,
    kColumnPrecision,
    kColumnScale,
    kColumnNullable,
    kColumnAutoType,
    kColumnDefault,
    kIndexKey,
    kIndexUnique,
    kConstraintType,
    kConstraintIndex,
    kConstraintTargetIndex,
    kConstraintTargetTable,
    kConstraintOnDelete,
    kConstraintOnUpdate,
    kConstraintKey,
    kConstraintColumn,
};

// A column's index in kCatalogColumns is also its index in the RecordLayout, so rows can't be
// reordered or left out without moving the places of the others.
struct CatalogColumn {
    std::string_view name;
    std::uint8_t type_code;
    std::uint8_t ordinal;  // the column's bit in the null bitmap
    KindCode applies_to;
    Field field;
};

// The catalog's columns in storage order. Type codes: 0 one byte, 2 two bytes, 3 and 4 four
// bytes, 10 eight bytes (all fixed); 8, 11 and 12 variable length; 15 a bit with no place in
// the fixed or variable area.
constexpr std::array<CatalogColumn, 38> kCatalogColumns{{
    {"SysObjectType", 2, 0, kAll, Field::kDiscard},
    {"SysObjectOwner", 8, 1, kAll, Field::kOwner},
    {"SysObjectName", 8, 2, kAll, Field::kName},
    {"SysObjectIsSystem", 15, 3, kAll, Field::kDiscard},
    {"SysObjectVersion", 10, 4, kAll, Field::kDiscard},
    {"SysObjectOrdinal", 2, 5, kAll, Field::kOrdinal},
    {"SysObjectCedbInfo", 4, 6, kAll, Field::kDiscard},
    {"SysTablePageId", 4, 7, kTableCode, Field::kTablePageId},
    {"SysTableNick", 3, 8, kTableCode, Field::kDiscard},
    {"SysTableTrackingType", 2, 9, kTableCode, Field::kDiscard},
    {"SysTableDdlGranted", 4, 10, kTableCode, Field::kDiscard},
    {"SysTableReadOnly", 15, 11, kTableCode, Field::kDiscard},
    {"SysTableCompressed", 15, 12, kTableCode, Field::kDiscard},
    {"SysColumnType", 2, 13, kColumnCode, Field::kColumnType},
    {"SysColumnSize", 2, 14, kColumnCode, Field::kColumnSize},
    {"SysColumnPrecision", 0, 15, kColumnCode, Field::kColumnPrecision},
    {"SysColumnScale", 0, 16, kColumnCode, Field::kColumnScale},
    {"SysColumnFixed", 15, 17, kColumnCode, Field::kDiscard},
    {"SysColumnNullable", 15, 18, kColumnCode, Field::kColumnNullable},
    {"SysColumnWriteable", 15, 19, kColumnCode, Field::kDiscard},
    {"SysColumnAutoType", 2, 20, kColumnCode, Field::kColumnAutoType},
    {"SysColumnPosition", 2, 21, kColumnCode, Field::kDiscard},
    {"SysColumnDefault", 8, 22, kColumnCode, Field::kColumnDefault},
    {"SysColumnCompressed", 15, 23, kColumnCode, Field::kDiscard},
    {"SysIndexRoot", 4, 24, kIndexCode, Field::kDiscard},
    {"SysIndexKey", 11, 25, kIndexCode, Field::kIndexKey},
    {"SysIndexUnique", 15, 26, kIndexCode, Field::kIndexUnique},
    {"SysIndexNullOption", 2, 27, kIndexCode, Field::kDiscard},
    {"SysIndexPositional", 15, 28, kIndexCode, Field::kDiscard},
    {"SysIndexHistogram", 12, 29, kIndexCode, Field::kDiscard},
    {"SysConstraintType", 4, 30, kConstraintCode, Field::kConstraintType},
    {"SysConstraintIndex", 8, 31, kConstraintCode, Field::kConstraintIndex},
    {"SysConstraintTargetIndex", 8, 32, kConstraintCode, Field::kConstraintTargetIndex},
    {"SysConstraintTargetTable", 8, 33, kConstraintCode, Field::kConstraintTargetTable},
    {"SysConstraintOnDelete", 4, 34, kConstraintCode, Field::kConstraintOnDelete},
    {"SysConstraintOnUpdate", 4, 35, kConstraintCode, Field::kConstraintOnUpdate},
    {"SysConstraintKey", 11, 36, kConstraintCode, Field::kConstraintKey},
    {"SysConstraintColumn", 8, 37, kConstraintCode, Field::kConstraintColumn},
}};

// Any code not listed counts as a bit, which takes no width in the fixed area. A new fixed or
// variable code therefore has to be added here, and a fixed one in fixed_width as well.
constexpr StorageClass storage_of(std::uint8_t type_code) {
    switch (type_code) {
        case 0:
        case 2:
        case 3:
        case 4:
        case 10:
            return StorageClass::kFixed;
        case 8:
        case 11:
        case 12:
            return StorageClass::kVariable;
        default:
            return StorageClass::kBit;
    }
}

// Has to agree with storage_of: each code that is fixed there has a width of 1, 2, 4 or 8 here,
// and 0 is left for variable columns and bits.
constexpr std::size_t fixed_width(std::uint8_t type_code) {
    switch (type_code) {
        case 0:
            return 1;
        case 2:
            return 2;
        case 3:
        case 4:
            return 4;
        case 10:
            return 8;
        default:
            return 0;
    }
}

// Pushes the columns in table order, because make_plan later asks for layout.place(c) with the
// same index c it uses on kCatalogColumns.
RecordLayout make_catalog_layout() {
    std::vector<RecordColumn> columns;
    for (const CatalogColumn& column : kCatalogColumns) {
        columns.push_back({.storage = storage_of(column.type_code),
                           .width = fixed_width(column.type_code),
                           .ordinal = column.ordinal});
    }
    return RecordLayout(columns);
}

// The kind code is the first fixed column.
constexpr std::size_t kKindColumn = 0;

// Catalog strings whose UTF-8 takes at most this many bytes are converted without a heap buffer.
constexpr std::size_t kShortTextBytes = 256;

// The bitmap has eight bits to a byte: with 5 bytes, ordinals 0 to 39 have a bit and 40 is the
// first one beyond.
bool ordinal_beyond_bitmap(const RecordLayout& layout, std::uint16_t ordinal) {
    return ordinal >= 8 * layout.null_bitmap_size();
}

// The range test comes first, so null_bit is never asked for an ordinal without a bit. The
// decoding loops call null_bit directly, since make_plan has already dropped such ordinals from
// their steps.
bool is_null(const RecordLayout& layout, domain::ByteSpan record, std::uint16_t ordinal) {
    return ordinal_beyond_bitmap(layout, ordinal) || layout.null_bit(record, ordinal);
}

CatalogObjectKind kind_of(std::uint16_t code) {
    switch (code) {
        case kTableCode:
            return CatalogObjectKind::Table;
        case kColumnCode:
            return CatalogObjectKind::Column;
        case kIndexCode:
            return CatalogObjectKind::Index;
        case kConstraintCode:
            return CatalogObjectKind::Constraint;
        default:
            return CatalogObjectKind::Other;
    }
}

// The caller must have checked that pos + width lies within the record. Any width other than 1, 2
// or 4 reads eight bytes, which suits the one remaining fixed width, 8.
std::uint64_t read_fixed(domain::ByteSpan record, std::size_t pos, std::size_t width) {
    switch (width) {
        case 1:
            return record[pos];
        case 2:
            return read_u16(record, pos);
        case 4:
            return read_u32(record, pos);
        default:
            return read_u64(record, pos);
    }
}

// Each cast narrows to the width the column has in the table (two-byte codes to 16 bits, four-byte
// ones to 32, one-byte ones to 8), so no bits are lost. A new kept fixed column needs a case here,
// or its value is silently dropped.
void store_fixed(CatalogRecord& out, Field field, std::uint64_t value) {
    switch (field) {
        case Field::kOrdinal:
            out.ordinal = static_cast<std::uint16_t>(value);
            break;
        case Field::kTablePageId:
            out.table_page_id = static_cast<std::uint32_t>(value);
            break;
        case Field::kColumnType:
            out.column_type = static_cast<std::uint16_t>(value);
            break;
        case Field::kColumnSize:
            out.column_size = static_cast<std::uint16_t>(value);
            break;
        case Field::kColumnPrecision:
            out.column_precision = static_cast<std::uint8_t>(value);
            break;
        case Field::kColumnScale:
            out.column_scale = static_cast<std::uint8_t>(value);
            break;
        case Field::kColumnAutoType:
            out.column_auto_type = static_cast<std::uint16_t>(value);
            break;
        case Field::kConstraintType:
            out.constraint_type = static_cast<std::uint32_t>(value);
            break;
        case Field::kConstraintOnDelete:
            out.constraint_on_delete = static_cast<std::uint32_t>(value);
            break;
        case Field::kConstraintOnUpdate:
            out.constraint_on_update = static_cast<std::uint32_t>(value);
            break;
        default:
            break;
    }
}

// The counterpart of store_fixed for bits; a field of another storage class falls through without
// effect.
void store_bit(CatalogRecord& out, Field field, bool value) {
    switch (field) {
        case Field::kColumnNullable:
            out.column_nullable = value;
            break;
        case Field::kIndexUnique:
            out.index_unique = value;
            break;
        default:
            break;
    }
}

// The text a variable column fills; the key columns are kept as bytes instead.
std::optional<std::string>* text_field(CatalogRecord& out, Field field) {
    switch (field) {
        case Field::kOwner:
            return &out.owner;
        case Field::kName:
            return &out.name;
        case Field::kColumnDefault:
            return &out.column_default;
        case Field::kConstraintIndex:
            return &out.constraint_index;
        case Field::kConstraintTargetIndex:
            return &out.constraint_target_index;
        case Field::kConstraintTargetTable:
            return &out.constraint_target_table;
        case Field::kConstraintColumn:
            return &out.constraint_column;
        default:
            return nullptr;
    }
}

// Asked only after text_field has returned null. Between them the two cover every variable column
// in the table that isn't discarded.
std::optional<domain::ByteVector>* bytes_field(CatalogRecord& out, Field field) {
    switch (field) {
        case Field::kIndexKey:
            return &out.index_key;
        case Field::kConstraintKey:
            return &out.constraint_key;
        default:
            return nullptr;
    }
}
}  // namespace

// The layout is built on the first call and shared from then on; the language makes that first
// construction safe against concurrent calls. The reference stays valid until the program ends its
// statics.
const RecordLayout& catalog_record_layout() {
    static const RecordLayout layout = make_catalog_layout();
    return layout;
}

namespace {

// What decoding a record of one kind does, worked out once from the layout: the catalog
// columns that apply to the kind and whose values are kept, by storage class, and how far the
// fixed columns that apply reach (a record shorter than that is refused, since its kind's fixed
// fields are not all there).
struct KindPlan {
    // One value to copy. What position means depends on the list the step is in: a byte offset in
    // the record for fixed columns, the number given to bit_value for bits, and the column's index
    // in the offset array for variable ones.
    struct Step {
        std::size_t position;  // RecordLayout::Place::position
        std::size_t width;     // fixed columns only
        std::uint16_t ordinal;
        Field field;
    };
    // One past the last byte of the fixed columns that apply, so a record of exactly this length
    // is long enough.
    std::size_t fixed_end = 0;
    std::vector<Step> fixed;
    std::vector<Step> bits;
    std::vector<Step> variables;
};

// Plans by kind code: the four object kinds, and kAll for a record of any other kind.
struct KindPlans {
    KindPlan all, table, index, column, constraint;

    const KindPlan& of(KindCode selected) const {
        switch (selected) {
            case kTableCode:
                return table;
            case kIndexCode:
                return index;
            case kColumnCode:
                return column;
            case kConstraintCode:
                return constraint;
            default:
                return all;
        }
    }
};

// Walks the whole table for one kind. All kinds share the same layout, so a column of another kind
// is skipped but doesn't shift the places of those that follow.
KindPlan make_plan(const RecordLayout& layout, KindCode selected) {
    KindPlan plan;
    for (std::size_t c = 0; c < kCatalogColumns.size(); ++c) {
        const CatalogColumn& column = kCatalogColumns[c];
        const RecordLayout::Place& place = layout.place(c);
        if (column.applies_to != kAll && column.applies_to != selected) {
            continue;
        }
        // Done before discarded columns are skipped: a fixed column nobody reads still has to be
        // present for the record to count as complete.
        if (place.storage == StorageClass::kFixed) {
            plan.fixed_end = std::max(plan.fixed_end, place.position + place.width);
        }
        // An ordinal beyond the null bitmap counts as null: such a column is never read.
        if (column.field == Field::kDiscard || ordinal_beyond_bitmap(layout, column.ordinal)) {
            continue;
        }
        const KindPlan::Step step{.position = place.position,
                                  .width = place.width,
                                  .ordinal = column.ordinal,
                                  .field = column.field};
        switch (place.storage) {
            case StorageClass::kFixed:
                plan.fixed.push_back(step);
                break;
            case StorageClass::kBit:
                plan.bits.push_back(step);
                break;
            case StorageClass::kVariable:
                plan.variables.push_back(step);
                break;
        }
    }
    return plan;
}

const KindPlans& kind_plans() {
    // The plans hold copies of positions and widths, not references into the layout, and are
    // worked out once so that decoding a record doesn't go through all 38 columns.
    static const KindPlans plans = [] {
        const RecordLayout& layout = catalog_record_layout();
        return KindPlans{.all = make_plan(layout, kAll),
                         .table = make_plan(layout, kTableCode),
                         .index = make_plan(layout, kIndexCode),
                         .column = make_plan(layout, kColumnCode),
                         .constraint = make_plan(layout, kConstraintCode)};
    }();
    return plans;
}
}  // namespace

std::optional<CatalogRecord> CatalogRowDecoder::decode(domain::ByteSpan record) const {
    // Filled where it is returned from, so that a record is never moved.
    std::optional<CatalogRecord> decoded(std::in_place);
    if (!decode_into(record, *decoded)) {
        // A refused record may already have its kind and fixed fields filled in; the reset keeps
        // such a half-decoded record from reaching the caller.
        decoded.reset();
    }
    return decoded;
}

// Returns false when the record is too short for its kind, has no kind or lacks its offset array;
// `out` may then be partly written. A null column leaves its field in `out` untouched, so a record
// that is used again keeps old values there unless the caller clears it.
bool CatalogRowDecoder::decode_into(domain::ByteSpan record, CatalogRecord& out) {
    const RecordLayout& layout = catalog_record_layout();
    const RecordLayout::Place& kind_place = layout.place(kKindColumn);
    const std::size_t len = record.size();
    // The order matters: the null bitmap must be there before is_null looks into it, and the
    // kind's own bytes must be there before they are read below. The full length check has to
    // wait, because it depends on the kind.
    if (!layout.has_null_bitmap(record) || is_null(layout, record, kind_place.ordinal) ||
        len < kind_place.position + kind_place.width) {
        return false;
    }
    const std::uint16_t code = read_u16(record, kind_place.position);
    out.kind = kind_of(code);
    // The cast is made only for a code that kind_of recognised, so it always gives one of the
    // named KindCode values.
    const KindPlan& plan =
        kind_plans().of(out.kind == CatalogObjectKind::Other ? kAll : static_cast<KindCode>(code));

    // This one test covers every fixed read in the loop below. It applies even when the columns
    // near the end are null.
    if (plan.fixed_end > len) {
        return false;
    }
    for (const KindPlan::Step& step : plan.fixed) {
        if (!layout.null_bit(record, step.ordinal)) {
            store_fixed(out, step.field, read_fixed(record, step.position, step.width));
        }
    }

    // A record without bit values is still accepted; its bit fields just keep what `out` held. A
    // missing offset array, by contrast, refuses the record.
    if (layout.has_bit_values(record)) {
        for (const KindPlan::Step& step : plan.bits) {
            if (!layout.null_bit(record, step.ordinal)) {
                store_bit(out, step.field, layout.bit_value(record, step.position));
            }
        }
    }

    if (!layout.has_offset_array(record)) {
        return false;
    }
    // The subtraction is unsigned and would wrap round for a record shorter than the variable data
    // offset, so it must stay after the offset array check.
    const std::size_t var_len = len - layout.variable_data_offset();
    for (const KindPlan::Step& step : plan.variables) {
        if (layout.null_bit(record, step.ordinal)) {
            continue;
        }
        const std::size_t k = step.position;
        // Entry 0 is not read: the first variable column starts at the start of the data.
        const std::size_t start = k == 0 ? 0 : layout.variable_start(record, k);
        const std::size_t end = layout.variable_end(record, k);
        // Offsets count from the start of the variable data. With 20 bytes of it, 6 to 14 gives an
        // 8-byte value, while 6 to 24 or 14 to 6 skips this column alone and the rest of the
        // record is still decoded. Equal offsets are accepted: an empty key is set to a vector of
        // no bytes, which differs from a null one.
        if (start <= end && end <= var_len) {
            const domain::ByteSpan field =
                record.subspan(layout.variable_data_offset() + start, end - start);
            if (auto* text = text_field(out, step.field)) {
                *text = read_catalog_string(field, layout.one_byte_text(record, k));
            } else if (auto* bytes = bytes_field(out, step.field)) {
                *bytes = domain::ByteVector(field.begin(), field.end());
            }
        }
    }
    return true;
}

// Cuts the text at its first zero character, or takes the whole field if there is none, and
// returns it as UTF-8. The flag says whether a stored character takes one byte or two.
std::string CatalogRowDecoder::read_catalog_string(domain::ByteSpan field, bool single_byte) {
    std::size_t size = 0;
    if (single_byte) {
        size = static_cast<std::size_t>(std::find(field.begin(), field.end(), std::uint8_t{0}) -
                                        field.begin());
    } else {
        std::size_t units = 0;
        // A unit ends the text only when both its bytes are zero, since plain Latin letters have
        // one zero byte. The bytes 41 00 42 00 00 00 give two units, so size is 4. Halving the
        // field size leaves an odd last byte out.
        while (units < field.size() / 2 && (field[2 * units] != 0 || field[2 * units + 1] != 0)) {
            ++units;
        }
        size = 2 * units;
    }
    const domain::ByteSpan stored = field.first(size);
    // Names are short: converted on the stack, a name takes one allocation of its own size, or
    // none when the string keeps it inline.
    std::array<char, kShortTextBytes> buffer;
    // The test has to come before the conversion, which gets only a pointer and can't tell where
    // the buffer ends. A bound of exactly 256 still uses the stack; 257 takes the other path.
    if (domain::stored_text_utf8_bound(stored, single_byte) > buffer.size()) {
        return domain::utf16_to_utf8(stored, single_byte);
    }
    // The conversion runs while the constructor's arguments are evaluated, so the buffer is filled
    // before the string copies from it. Its result is the length, and the uninitialised rest of
    // the buffer is never read.
    return std::string(buffer.data(),
                       domain::stored_text_to_utf8(stored, single_byte, false, buffer.data()));
}

}  // namespace sdf::parsing
