#pragma once

// The Arrow C data interface and C stream interface: the stable ABI through which columnar data
// crosses between libraries without either linking the other. The structs below are the
// published definitions, field for field, guarded by the macros every producer and consumer
// uses so that a translation unit that also sees another copy keeps one.

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

// A type: `format` is the type's format string ("i" int32, "u" utf8, "+s" struct, ...),
// `metadata` the field's key-value pairs in their binary form (see arrow_metadata below).
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);  // null once released
    void* private_data;
};

// The values of one column (or of a whole batch, as a struct of columns). `buffers` are the
// type's buffers in order: the validity bitmap (null when no value is null) first.
struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);  // null once released
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

// A sequence of batches of one schema. get_next leaves `out` released (release null) at the end;
// callbacks return 0 or an errno value, and get_last_error describes the last failure.
struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);  // null once released
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
