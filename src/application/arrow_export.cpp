#include "application/arrow_export.h"

#include <memory>
#include <utility>

namespace sdf::application {

namespace {

struct ArrayHolder {
    std::vector<domain::ByteVector> buffers;
    std::vector<const void*> buffer_pointers;
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
};

struct SchemaHolder {
    std::string format;
    std::string name;
    std::string metadata;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
};

// An array and a schema are released alike: their children first, then what they own. `Holder`
// is what the struct's private_data points to.
template <typename Holder, typename Struct>
void release_with_children(Struct* exported) {
    if (exported == nullptr || exported->release == nullptr) {
        return;
    }
    std::unique_ptr<Holder> holder(static_cast<Holder*>(exported->private_data));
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

}  // namespace

void export_array(std::int64_t length, std::int64_t null_count,
                  std::vector<domain::ByteVector> buffers, std::vector<ArrowArray> children,
                  ArrowArray* out) {
    auto holder = std::make_unique<ArrayHolder>();
    holder->buffers = std::move(buffers);
    holder->children = std::move(children);
    for (const domain::ByteVector& buffer : holder->buffers) {
        holder->buffer_pointers.push_back(buffer.empty() ? nullptr : buffer.data());
    }
    for (ArrowArray& child : holder->children) {
        holder->child_pointers.push_back(&child);
    }
    *out = ArrowArray{
        .length = length,
        .null_count = null_count,
        .offset = 0,
        .n_buffers = static_cast<std::int64_t>(holder->buffer_pointers.size()),
        .n_children = static_cast<std::int64_t>(holder->child_pointers.size()),
        .buffers = holder->buffer_pointers.data(),
        .children = holder->child_pointers.empty() ? nullptr : holder->child_pointers.data(),
        .dictionary = nullptr,
        .release = &release_array,
        .private_data = holder.get(),
    };
    static_cast<void>(holder.release());  // owned by `out` until its release
}

void export_schema(const std::string& format, const std::string& name, const std::string& metadata,
                   std::int64_t flags, std::vector<ArrowSchema> children, ArrowSchema* out) {
    auto holder = std::make_unique<SchemaHolder>();
    holder->format = format;
    holder->name = name;
    holder->metadata = metadata;
    holder->children = std::move(children);
    for (ArrowSchema& child : holder->children) {
        holder->child_pointers.push_back(&child);
    }
    *out = ArrowSchema{
        .format = holder->format.c_str(),
        .name = holder->name.c_str(),
        .metadata = holder->metadata.empty() ? nullptr : holder->metadata.data(),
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
