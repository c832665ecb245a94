#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "parsing/page_format.h"

namespace sdf::parsing {

// layout: docs/FORMAT.md, sections "Every other page: the page header", "The page checksum"
//
// What a reader expects of a page it reaches through a reference: every page is verified before
// its bytes are used, so that a damaged page is never read as another page's content.
//
//   checksum     the storage verified it when the page entered its cache (page_checksum.h)
//   kind         byte 6, upper nibble: what the reference says the page is
//   own id       offset 4, bits 0-19: every page reached through the page map carries the
//                logical id it is mapped under
//   owner        a data page's owner word (offset 16, bits 0-19): the logical id of the root
//                page of the table (or of the catalog, 1027) whose list names it
//
// An all-zero page passes the checksum (it sums to 0), and fails the kind.
struct PageExpectation {
    std::uint8_t kind = 0;
    std::optional<std::uint32_t> logical_id;
    std::optional<std::uint32_t> owner_id;
};

// A page of `kind`, carrying `logical_id` and owned by `owner_id` where they are given.
inline PageExpectation expect_page(std::uint8_t kind,
                                   std::optional<std::uint32_t> logical_id = std::nullopt,
                                   std::optional<std::uint32_t> owner_id = std::nullopt) {
    PageExpectation expected;
    expected.kind = kind;
    expected.logical_id = logical_id;
    expected.owner_id = owner_id;
    return expected;
}

// What is wrong with the page, in words ("checksum 0x... stored, 0x... computed", "kind 0x00
// found, 0x40 expected", ...); nothing when it is what the reader expects.
std::optional<std::string> page_fault(const PageView& page, const PageExpectation& expected);

// Raises PageFaultException when `page_fault` finds something: "page 14 (logical 1203) of table
// Invoice: kind 0x00 found, 0x40 expected". `whose` names what the page belongs to ("table
// Invoice", "the catalog", "the page map"), empty for nothing in particular.
void verify_page(const PageView& page, std::uint64_t physical, const PageExpectation& expected,
                 const std::string& whose);

// "page 14 (logical 1203) of table Invoice": where a page fault lies, in words.
std::string describe_page(std::uint64_t physical, std::optional<std::uint32_t> logical_id,
                          const std::string& whose);

}  // namespace sdf::parsing
