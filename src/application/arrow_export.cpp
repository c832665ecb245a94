#include "application/arrow_export.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace sdf::application {

namespace {

struct ArrayHolder {
    using Delete = std::default_delete<ArrayHolder>;

    std::array<ArrowBufferBytes, kMaxArrowBuffers> buffers;
    std::array<const void*, kMaxArrowBuffers> buffer_pointers{};
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
};

// A schema node's texts follow its holder in the same allocation: the metadata first (so that
// its integers lie as aligned as the holder), then the format and the name, each with its
// terminating zero byte.
struct SchemaHolder {
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;

    char* texts() { return reinterpret_cast<char*>(this + 1); }

    static SchemaHolder* make(std::size_t text_size) {
        void* memory = ::operator new(sizeof(SchemaHolder) + text_size);
        return new (memory) SchemaHolder();
    }
    struct Delete {
        void operator()(SchemaHolder* holder) const {
            holder->~SchemaHolder();
            ::operator delete(holder);
        }
    };
};
static_assert(sizeof(SchemaHolder) % alignof(std::int64_t) == 0);

// An array and a schema are released alike: their children first, then what they own. `Holder`
// is what the struct's private_data points to.
template <typename Holder, typename Struct>
void release_with_children(Struct* exported) {
    if (exported == nullptr || exported->release == nullptr) {
        return;
    }
    std::unique_ptr<Holder, typename Holder::Delete> holder(
        static_cast<Holder*>(exported->private_data));
    for (Struct& child : holder->children) {
        if (child.release != nullptr) {
            child.release(&child);
        }
    }
    exported->release = nullptr;
}

void release_array(ArrowArray* array) {
    release_with_children<ArrayHolder>(array);
}

void release_schema(ArrowSchema* schema) {
    release_with_children<SchemaHolder>(schema);
}

// Arrow's key-value metadata: int32 pair count, then per pair int32 length and bytes of the key
// and of the value, in native byte order.
std::size_t metadata_size(std::span<const ArrowMetadataEntry> entries) {
    if (entries.empty()) {
        return 0;
    }
    std::size_t size = sizeof(std::int32_t);
    for (const ArrowMetadataEntry& entry : entries) {
        size += 2 * sizeof(std::int32_t) + entry.key.size() + entry.value.size();
    }
    return size;
}

char* put_int(char* out, std::size_t n) {
    const auto value = static_cast<std::int32_t>(n);
    std::memcpy(out, &value, sizeof value);
    return out + sizeof value;
}

// The bytes of `text` at `out` (an empty view may have no bytes to copy from).
char* put_bytes(char* out, std::string_view text) {
    if (!text.empty()) {
        std::memcpy(out, text.data(), text.size());
    }
    return out + text.size();
}

char* put_text(char* out, std::string_view text) {
    return put_bytes(put_int(out, text.size()), text);
}

void encode_metadata(std::span<const ArrowMetadataEntry> entries, char* out) {
    out = put_int(out, entries.size());
    for (const ArrowMetadataEntry& entry : entries) {
        out = put_text(out, entry.key);
        out = put_text(out, entry.value);
    }
}

// `text` and its terminating zero byte at `out`; where the next text goes.
char* put_c_string(char* out, std::string_view text) {
    out = put_bytes(out, text);
    *out = '\0';
    return out + 1;
}

}  // namespace

void export_array(std::int64_t length, std::int64_t null_count, std::span<ArrowBufferBytes> buffers,
                  std::vector<ArrowArray> children, ArrowArray* out) {
    if (buffers.size() > kMaxArrowBuffers) {
        throw std::logic_error("an Arrow array of more buffers than any layout has");
    }
    auto holder = std::make_unique<ArrayHolder>();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        holder->buffers[i] = std::move(buffers[i]);
        holder->buffer_pointers[i] =
            holder->buffers[i].empty() ? nullptr : holder->buffers[i].data();
    }
    holder->children = std::move(children);
    holder->child_pointers.reserve(holder->children.size());
    for (ArrowArray& child : holder->children) {
        holder->child_pointers.push_back(&child);
    }
    *out = ArrowArray{
        .length = length,
        .null_count = null_count,
        .offset = 0,
        .n_buffers = static_cast<std::int64_t>(buffers.size()),
        .n_children = static_cast<std::int64_t>(holder->child_pointers.size()),
        .buffers = holder->buffer_pointers.data(),
        .children = holder->child_pointers.empty() ? nullptr : holder->child_pointers.data(),
        .dictionary = nullptr,
        .release = &release_array,
        .private_data = holder.get(),
    };
    static_cast<void>(holder.release());  // owned by `out` until its release
}

void export_schema(std::string_view format, std::string_view name,
                   std::span<const ArrowMetadataEntry> metadata, std::int64_t flags,
                   std::vector<ArrowSchema> children, ArrowSchema* out) {
    const std::size_t encoded_metadata = metadata_size(metadata);
    std::unique_ptr<SchemaHolder, SchemaHolder::Delete> holder(
        SchemaHolder::make(format.size() + 1 + name.size() + 1 + encoded_metadata));
    char* const metadata_text = holder->texts();
    if (encoded_metadata != 0) {
        encode_metadata(metadata, metadata_text);
    }
    char* const format_text = metadata_text + encoded_metadata;
    char* const name_text = put_c_string(format_text, format);
    put_c_string(name_text, name);
    holder->children = std::move(children);
    holder->child_pointers.reserve(holder->children.size());
    for (ArrowSchema& child : holder->children) {
        holder->child_pointers.push_back(&child);
    }
    *out = ArrowSchema{
        .format = format_text,
        .name = name_text,
        .metadata = encoded_metadata == 0 ? nullptr : metadata_text,
        .flags = flags,
        .n_children = static_cast<std::int64_t>(holder->child_pointers.size()),
        .children = holder->child_pointers.empty() ? nullptr : holder->child_pointers.data(),
        .dictionary = nullptr,
        .release = &release_schema,
        .private_data = holder.get(),
    };
    static_cast<void>(holder.release());  // owned by `out` until its release
}

}  // namespace sdf::application
