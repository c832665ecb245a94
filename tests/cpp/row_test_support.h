#pragma once

// Helpers for the row and long-value tests: a logical page resolver over a plain map that counts
// its calls, and a little-endian byte builder for rows and in-row references.

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "domain/bytes.h"
#include "domain/coding.h"
#include "domain/page_storage.h"
#include "parsing/i_logical_page_resolver.h"

namespace sdf::test {

// Maps logical ids to physical pages from a fixed table; ids not in the table are unmapped.
class MapResolver : public parsing::ILogicalPageResolver {
public:
    std::optional<std::uint64_t> resolve(domain::IPageStorage& /*storage*/,
                                         std::uint32_t logical_id) override {
        calls.fetch_add(1, std::memory_order_relaxed);
        const auto it = map.find(logical_id);
        if (it == map.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::map<std::uint32_t, std::uint64_t> map;
    std::atomic<std::size_t> calls{0};  // resolves may come from several threads
};

// Appends little-endian fields to a growing byte vector.
class ByteBuilder {
public:
    ByteBuilder& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    ByteBuilder& u16(std::uint16_t v) {
        std::uint8_t b[2];
        domain::store_le16(b, v);
        return raw(b, sizeof b);
    }
    ByteBuilder& u32(std::uint32_t v) {
        std::uint8_t b[4];
        domain::store_le32(b, v);
        return raw(b, sizeof b);
    }
    ByteBuilder& u64(std::uint64_t v) {
        std::uint8_t b[8];
        domain::store_le64(b, v);
        return raw(b, sizeof b);
    }
    ByteBuilder& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    ByteBuilder& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
    ByteBuilder& bytes(std::span<const std::uint8_t> b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    ByteBuilder& zeros(std::size_t n) {
        bytes_.resize(bytes_.size() + n, 0);
        return *this;
    }
    // UTF-16LE code units of an ASCII string.
    ByteBuilder& utf16(const char* ascii) {
        for (; *ascii != '\0'; ++ascii) {
            u16(static_cast<std::uint8_t>(*ascii));
        }
        return *this;
    }

    std::size_t size() const { return bytes_.size(); }
    const domain::ByteVector& get() const { return bytes_; }

private:
    ByteBuilder& raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }

    domain::ByteVector bytes_;
};

}  // namespace sdf::test
