/*
 * Checks a page against what the reference leading to it says it should be. page_fault runs its
 * tests in a fixed order and returns the first mismatch in words, or nothing when they pass.
 * verify_page turns that text into an exception, with describe_page putting the page's place in
 * front of it. None of them keeps state, so a caller can use page_fault alone to word a fault in a
 * message of its own.
 */
#include "parsing/page_verification.h"

#include <cstdio>

#include "domain/errors.h"
#include "domain/page_checksum.h"

namespace sdf::parsing {

namespace {
// Pads with zeros to at least `digits`, so a kind of 0 prints as 0x00. The longest result, eight
// digits with prefix and terminator, takes 11 of the 16 bytes.
std::string hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}
}  // namespace

std::optional<std::string> page_fault(const PageView& page, const PageExpectation& expected) {
    // Tested first because the kind and the ids are read from the same bytes: after a failed
    // checksum, a mismatch in them would say nothing reliable.
    if (!page.checksum_ok()) {
        return "checksum " + hex(domain::stored_page_checksum(page.bytes()), 8) + " stored, " +
               hex(domain::page_checksum(page.bytes()), 8) + " computed";
    }
    if (page.size() < page_layout::kPageHeaderSize) {
        return std::string("page too short");
    }
    if (page.kind() != expected.kind) {
        return "kind " + hex(page.kind(), 2) + " found, " + hex(expected.kind, 2) + " expected";
    }
    // An absent expectation skips its test, so a caller that knows only the kind can still verify
    // a page.
    if (expected.logical_id && page.own_logical_id() != *expected.logical_id) {
        return "own logical id " + std::to_string(page.own_logical_id()) + " found, " +
               std::to_string(*expected.logical_id) + " expected";
    }
    if (expected.owner_id && (page.size() < data_page::kOwnerWordOffset + 4 ||
                              page.owner_id() != *expected.owner_id)) {
        return "owner " + std::to_string(page.owner_id()) + " found, " +
               std::to_string(*expected.owner_id) + " expected";
    }
    return std::nullopt;
}

std::string describe_page(std::uint64_t physical, std::optional<std::uint32_t> logical_id,
                          const std::string& whose) {
    std::string text = "page " + std::to_string(physical);
    if (logical_id) {
        text += " (logical " + std::to_string(*logical_id) + ")";
    }
    if (!whose.empty()) {
        text += " of " + whose;
    }
    return text;
}

void verify_page(const PageView& page, std::uint64_t physical, const PageExpectation& expected,
                 const std::string& whose) {
    if (const std::optional<std::string> fault = page_fault(page, expected)) {
        // The physical number goes in as a separate argument too, so a handler need not parse it
        // out of the text.
        throw domain::PageFaultException(
            describe_page(physical, expected.logical_id, whose) + ": " + *fault, physical);
    }
}

}  // namespace sdf::parsing
