#include "application/arrow_batch_builder.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "application/arrow_export.h"

namespace sdf::application {

namespace {
constexpr const char* kStructFormat = "+s";
}  // namespace

ArrowBatchBuilder::ArrowBatchBuilder(const parsing::TableDefinition& table,
                                     const std::vector<std::size_t>& columns)
    : columns_(columns) {
    builders_.reserve(columns_.size());
    for (const std::size_t column : columns_) {
        builders_.emplace_back(table.columns.at(column));
    }
    sized_builders_.reserve(builders_.size());
    // A bitmap (one bit per row) never holds more than a column of wider values.
    auto per_row = [](const ArrowColumnType& type) {
        return type.layout == ArrowLayout::FixedWidth ? type.value_width : 0;
    };
    std::optional<std::size_t> widest;
    for (std::size_t i = 0; i < builders_.size(); ++i) {
        const ArrowColumnType& type = builders_[i].type();
        if (type.layout == ArrowLayout::Variable32 || type.layout == ArrowLayout::Variable64) {
            sized_builders_.push_back(i);
        } else if (!widest || per_row(type) > per_row(builders_[*widest].type())) {
            widest = i;
        }
    }
    if (widest) {
        sized_builders_.push_back(*widest);
    }
}

void ArrowBatchBuilder::reserve(std::size_t rows) {
    // The buffers a batch is expected to fill share one region (see BatchArena); the values or
    // offsets and the data of each column each start at an aligned place in it.
    std::size_t total = 0;
    for (const ArrowColumnBuilder& builder : builders_) {
        total += builder.reserve_size(rows) + 2 * BatchArena::kAlignment;
    }
    const std::shared_ptr<BatchArena> arena = BatchArena::create(total);
    for (ArrowColumnBuilder& builder : builders_) {
        builder.reserve(rows, arena);
    }
}

void ArrowBatchBuilder::finish(ArrowArray* out) {
    std::vector<ArrowArray> children(builders_.size());
    for (std::size_t i = 0; i < builders_.size(); ++i) {
        builders_[i].finish(&children[i]);
    }
    // The struct level has only its validity buffer, absent: no row is null as a whole.
    std::array<ArrowBufferBytes, 1> buffers;
    export_array(rows_, 0, buffers, std::move(children), out);
    rows_ = 0;
}

void ArrowBatchBuilder::discard_rows() {
    for (ArrowColumnBuilder& builder : builders_) {
        builder.finish(nullptr);
    }
    rows_ = 0;
}

void ArrowBatchBuilder::export_schema(ArrowSchema* out) const {
    std::vector<ArrowSchema> fields(builders_.size());
    for (std::size_t i = 0; i < builders_.size(); ++i) {
        builders_[i].export_field(&fields[i]);
    }
    application::export_schema(kStructFormat, "", {}, 0, std::move(fields), out);
}

}  // namespace sdf::application
