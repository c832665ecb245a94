#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/bytes.h"
#include "domain/errors.h"
#include "domain/row_values.h"

namespace sdf::parsing {

// Receives the values of one user row as the decoder reads them from the record, each in the form
// its stored type has, before any conversion: what a consumer that lays values out its own way
// (a column of a columnar batch) needs, without a value object per value. `target` is the
// position of the value among those the caller asked for. Exactly one call is made per target
// and row; spans point into the record and are valid during the call only.
class IRecordValueSink {
public:
    virtual ~IRecordValueSink() = default;

    // Null, or a value the record does not hold (a row that ends before it).
    virtual void null(std::size_t target) = 0;
    // A value whose stored form is damaged: out of its type's range, or placed by offsets that
    // do not add up. `column` names its column, `what` says what is wrong. By default it raises
    // DamagedValueException, which ends the row; a sink that keeps the rest of the row (a
    // salvage) overrides it, notes the loss and takes the value as null. It replaces the call
    // for the value's type.
    virtual void damaged(std::size_t /*target*/, std::string_view column, const std::string& what) {
        throw domain::DamagedValueException("column " + std::string(column) + ": " + what);
    }
    // smallint, int, bigint.
    virtual void signed_integer(std::size_t target, std::int64_t value) = 0;
    // tinyint.
    virtual void unsigned_integer(std::size_t target, std::uint64_t value) = 0;
    // real.
    virtual void real(std::size_t target, float value) = 0;
    // float.
    virtual void double_float(std::size_t target, double value) = 0;
    virtual void bit(std::size_t target, bool value) = 0;
    virtual void money(std::size_t target, domain::SqlMoney value) = 0;
    virtual void datetime(std::size_t target, domain::SqlDateTime value) = 0;
    virtual void numeric(std::size_t target, const domain::SqlDecimal& value) = 0;
    virtual void guid(std::size_t target, const domain::SqlGuid& value) = 0;
    // nchar, nvarchar: the stored bytes, UTF-16LE or, with `one_byte_text`, one byte per
    // character (see domain::stored_text_to_utf8).
    virtual void text(std::size_t target, domain::ByteSpan stored, bool one_byte_text) = 0;
    // binary, varbinary, rowversion, and fixed-width types without a decoding: the raw bytes.
    virtual void binary(std::size_t target, domain::ByteSpan bytes) = 0;
    // ntext, image, and variable-length types without a decoding.
    virtual void long_value(std::size_t target, domain::LazyLob value) = 0;
    // A sink that takes long values read whole gives the buffer their bytes are to be appended
    // to (the decoder then calls long_value_read instead of long_value); null for LazyLob.
    virtual domain::ByteVector* long_value_buffer(std::size_t /*target*/) { return nullptr; }
    // The long value's bytes were appended to the buffer: as stored (UTF-16LE or, with
    // `one_byte_text`, one byte per character for `is_text`), as text() takes them.
    virtual void long_value_read(std::size_t /*target*/, bool /*is_text*/, bool /*one_byte_text*/) {
    }
};

}  // namespace sdf::parsing
