/*
 * Converts between raw bytes and fixed-width integers or floating-point values, independent of the
 * host's byte order. The pointer-based loads and stores form the base layer: 64-bit versions are
 * built from 32-bit halves, except where a little-endian host can copy the value whole. The
 * offset-based readers sit on top, and signed and floating-point reads reinterpret the unsigned
 * result, so byte order is settled in one place. Nothing here keeps state.
 */
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "domain/bytes.h"

// Fixed-width integers in a byte buffer. The file stores every number little-endian; the hash
// functions and block ciphers work on big-endian words. None of these check bounds: callers
// first make sure the whole field lies inside the buffer.
namespace sdf::domain {

namespace coding_detail {
template <typename T>
T load_native(const std::uint8_t* p) {
    T value;
    // Copying instead of dereferencing a cast pointer lets p have any alignment and respects the
    // aliasing rules.
    std::memcpy(&value, p, sizeof value);
    return value;
}
}  // namespace coding_detail

inline std::uint16_t load_le16(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        return coding_detail::load_native<std::uint16_t>(p);
    }
    // The shift happens in int and peaks at 0xFF00, so the cast loses nothing: bytes 34 12 give
    // 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        return coding_detail::load_native<std::uint32_t>(p);
    }
    // Each byte is widened before shifting; otherwise p[3] << 24 would be computed as int, and a
    // byte of 0x80 or more would reach the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        return coding_detail::load_native<std::uint64_t>(p);
    }
    return std::uint64_t{load_le32(p)} | (std::uint64_t{load_le32(p + 4)} << 32);
}

inline void store_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        store_le32(p, static_cast<std::uint32_t>(v));
        store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
    }
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
    // The high half must become 64-bit first, since shifting a 32-bit value by 32 is undefined.
    // Bytes 01 02 ... 08 give 0x0102030405060708.
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    store_be32(p, static_cast<std::uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// The same loads at an offset into a span, as the format parsers use them.
inline std::uint16_t read_u16(ByteSpan bytes, std::size_t offset) {
    return load_le16(bytes.data() + offset);
}
inline std::uint32_t read_u32(ByteSpan bytes, std::size_t offset) {
    return load_le32(bytes.data() + offset);
}
inline std::uint64_t read_u64(ByteSpan bytes, std::size_t offset) {
    return load_le64(bytes.data() + offset);
}
// Two's complement signed fields: the same little-endian loads, converted (well defined since
// C++20, whatever the host's byte order).
inline std::int16_t read_i16(ByteSpan bytes, std::size_t offset) {
    // Bytes FE FF load as 0xFFFE and convert to -2.
    return static_cast<std::int16_t>(read_u16(bytes, offset));
}
inline std::int32_t read_i32(ByteSpan bytes, std::size_t offset) {
    return static_cast<std::int32_t>(read_u32(bytes, offset));
}
inline std::int64_t read_i64(ByteSpan bytes, std::size_t offset) {
    return static_cast<std::int64_t>(read_u64(bytes, offset));
}
inline float read_f32(ByteSpan bytes, std::size_t offset) {
    // Keeps the bit pattern rather than converting the number: bytes 00 00 80 3F load as
    // 0x3F800000, which is 1.0f in IEEE 754.
    return std::bit_cast<float>(read_u32(bytes, offset));
}
inline double read_f64(ByteSpan bytes, std::size_t offset) {
    return std::bit_cast<double>(read_u64(bytes, offset));
}
inline std::array<std::uint8_t, 16> read_16_bytes(ByteSpan bytes, std::size_t offset) {
    // Left uninitialised because the copy below fills all 16 bytes, in stored order with no
    // swapping.
    std::array<std::uint8_t, 16> value;
    std::memcpy(value.data(), bytes.data() + offset, value.size());
    return value;
}

}  // namespace sdf::domain
