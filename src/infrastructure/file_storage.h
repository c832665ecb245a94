#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>

#include "domain/i_page_cipher.h"
#include "domain/page_storage.h"

namespace sdf::infrastructure {

// A database file as numbered 4096-byte pages. The file is opened once, read-only, and kept
// open until the storage is destroyed. Each page is read (and, with a cipher, decrypted) once,
// on first use, and kept: spans handed out stay valid for the life of the storage.
class FileStorage final : public domain::IPageStorage {
public:
    // A file without encryption.
    explicit FileStorage(const std::string& path);
    // An encrypted file; throws InvalidPasswordException when the cipher's password does not
    // verify.
    FileStorage(const std::string& path, std::shared_ptr<domain::IPageCipher> cipher);
    ~FileStorage() override;

    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    std::uint64_t page_count() const override { return total_pages_; }
    domain::ByteSpan read_page(std::uint64_t page_number) override;

private:
    std::ifstream stream_;
    std::uint64_t total_pages_ = 0;
    std::shared_ptr<domain::IPageCipher> cipher_;
    // Node-based: a rehash moves no page buffer, so handed-out spans stay put.
    std::unordered_map<std::uint64_t, domain::ByteVector> page_cache_;
};

}  // namespace sdf::infrastructure
