#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "application/damage_notes.h"
#include "application/database_components.h"
#include "application/sqlce_database.h"
#include "domain/database_enums.h"

namespace sdf::application {

// Opens the file's pages. Without a password an encrypted file is refused; with one, the
// password must match the header under some encryption mode. `cache_bytes` bounds the memory of
// cached pages; without it the storage's default for the file's kind applies.
OpenedStorage open_storage(const std::string& path, const std::string& password,
                           std::optional<std::uint64_t> cache_bytes = std::nullopt,
                           bool partial_last_page = false);

DatabaseComponents build_components(const std::string& path, const std::string& password,
                                    std::optional<std::uint64_t> cache_bytes = std::nullopt,
                                    Tolerance tolerance = Tolerance::kStrict);

// Opens the database at `path`: its components built here, then the database over them.
std::shared_ptr<SqlceDatabase> open_database(const std::string& path, const std::string& password,
                                             std::optional<std::uint64_t> cache_bytes = std::nullopt,
                                             Tolerance tolerance = Tolerance::kStrict);

// Whether `password` matches the header of the file at `path`, under any mode or under `mode`.
bool password_matches_file(const std::string& path, const std::string& password,
                           std::optional<domain::EncryptionMode> mode);

}  // namespace sdf::application
