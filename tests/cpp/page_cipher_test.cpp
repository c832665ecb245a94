#include "parsing/page_cipher.h"

#include <gtest/gtest.h>

#include "corpus_dir.h"
#include "hex.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/sha.h"
#include "domain/coding.h"
#include "domain/errors.h"
#include "domain/header_page.h"
#include "domain/page_storage.h"

namespace sdf::parsing {
namespace {

using domain::ByteSpan;
using domain::ByteVector;
using domain::EncryptionMode;

namespace fs = std::filesystem;

using test::kCorpusDir;

using domain::kPageSize;
using domain::header_layout::kEncryptionFieldOffset;
using domain::header_layout::kVerifierSaltOffset;
constexpr std::size_t kVerifierOffset = domain::header_layout::kVerifierBlockOffset;
constexpr std::size_t kVerifierSize = domain::header_layout::kVerifierBlockSize;

using test::from_hex;
using test::to_hex;

// ---- Fixtures ----------------------------------------------------------------------------------
//
// Produced with Python 3 (hashlib and the `cryptography` package), independently of the code under
// test:
//
//   def expand(d):            # the SHA-1 key expansion
//       h = sha1(d).digest()
//       return (sha1(bytes(b ^ 0x36 for b in h) + b"\x36" * 44).digest() +
//               sha1(bytes(b ^ 0x5C for b in h) + b"\x5C" * 44).digest())
//   key(1, pw, salt) = expand(pw + salt)[:24]           TripleDES, CBC, IV 8 zero bytes
//   key(2, pw, salt) = expand(pw + salt)[:16]           AES, CBC, IV 16 zero bytes
//   key(3, pw, salt) = sha256(pw + salt).digest()[:16]  AES, CBC, IV 16 zero bytes
//   key(4, pw, salt) = sha512(pw + salt).digest()[:32]  AES, CBC, IV 16 zero bytes
//
// where pw is the password form in UTF-16LE: s.encode("utf-16-le") for the real form, and
// bytes(x for c in s.encode() for x in (c, 0)) for the byte-per-unit form.
//
// Verifier blocks: the CBC encryption of pw + zero bytes up to 96 bytes, salt 01 02 03 04.
//
// Pages: bytes 0-15 are a1 b2 c3 d4 | 07 00 40 00 (type 4) | 10 11 .. 17; the stored body (bytes
// 16-4095) is the pattern byte i = (7i + 3) mod 256, and the expected plaintext is its CBC
// decryption under key(mode, pw, a1 b2 c3 d4). Given here: the first 16 plaintext bytes and the
// SHA-256 of the whole 4096-byte decrypted page.

struct VerifierFixture {
    EncryptionMode mode;
    const char* verifier;
};

const VerifierFixture kSecretFiles[] = {
    {EncryptionMode::TRIPLE_DES_SHA1,
     "ddaf26f49814fb54dcb48334b79341bd948a433d7c4d32a8eba9caa71b8c3127"
     "7238fa1302c15d2ce619e78f9adab952355610c4c221a2e024540cae07afde11"
     "09472039d953d8b706224aa278e2e3d9b260887286670ee6a92188a62384025f"},
    {EncryptionMode::AES128_SHA1,
     "57a4c318ac705d1f895527d8173b928b549e2827d4322c52e0cd99ff6d71a6cb"
     "6d35c84795580a78a1107c08737f5440d896cd610b13dbafc925b9f941483a74"
     "63b39386dc6e4ddd3ed39d2e49e57297a8bca424c8d0591f532abcafa00bf591"},
    {EncryptionMode::AES128_SHA256,
     "62f1952adf0ff8bee52a76d7a34a6beae561a93f26c8b9fd289091c387dcc934"
     "6268675aa4b87327f52331656d56e1574dc38412ae191ad88ed34a582b3d185b"
     "dbd3ddc9ed6849a5308fc5456140d752ab307f7d3f19273bcba199458fc8400d"},
    {EncryptionMode::AES256_SHA512,
     "573f2f18a984798da58f6917de4b06a4459f23000d7ea0b7c59a10fc19f3a31e"
     "151dade90127168f6374eb81e794646981d1780d6ff78dc8606fff06a55a2e51"
     "00aa458eb1fdaef26f6ea2780ffb35826cd67b96dfd2b6a84f0dfd867dedec39"},
};

struct PageFixture {
    const char* first_block;
    const char* page_digest;
};

// The page fixture for "secret" under each mode, in the order of kSecretFiles.
const PageFixture kSecretPages[] = {
    {"93ba37309b6e49aebee0c87c761c2dfe",
     "b73741f4411f726eb069e593dda639cc1e18cb5ad69467331f3828ecef77bc34"},
    {"9ddb253a15846f114b413b90493690e6",
     "63b44bea3733decd93d5313f8925552a43d9145777fd4b25f951e99db66d9a40"},
    {"7fe09457da7541a0946162b757ce1de1",
     "ed18e71dddac2d2bf78edbf782758479cf896490f7ada29161f211395592efdb"},
    {"1ad553504f827c498f15c58609db77c9",
     "b38f4091d22eec334ac5c8de1bcf6e2a7779dfa6cea5cb3d99405ced78edc360"},
};

// "pässwörd" (UTF-8 70 c3 a4 73 73 77 c3 b6 72 64) in its real UTF-16LE form under AES128_SHA256,
// and in its byte-per-unit form under AES128_SHA1.
constexpr const char* kPasswoerdUtf16Verifier =
    "017d6ca800508db32cb927ff12c5812d3c6b20b2f7845d80ca119ccec876be00"
    "c5e98abd6ebc53789d24e6402147747a536a2f20b23e18290c61066159a64df4"
    "acd7c152b5068efd3fbbd5a467dc48e0bd8e45280875a807fb533f2d3063b428";
constexpr PageFixture kPasswoerdUtf16Page = {
    "efcd9a4e5a1446310d54d46c99db9ad1",
    "6cbcc1cf6720738386fedc14d591071d021a85a4d18da8e1f2bf122bc818bcfc"};
constexpr const char* kPasswoerdByteUnitsVerifier =
    "bb451b272cfa35d0ea69e30f5d5873ce382c3e0da5e26f7c26f87c85e0914229"
    "8cb5b292f3a75d445456e19fcafc6e1ea4d5a79b551cb3c47b7e94b81f6a78a7"
    "255f2d9c430304a3071f20a61cead1cddcfe41aa7339b4ef5f5b3445756c4f05";
constexpr PageFixture kPasswoerdByteUnitsPage = {
    "a1ef8fd766186b6a91dc56971e8f916f",
    "ceddb751b6c9ae1ef3479dee57253a43d36430e5e52e6d9364c0ba9de646c2a0"};
// "key" followed by U+1F511 (a surrogate pair) in real UTF-16LE under AES256_SHA512.
constexpr const char* kKeyEmojiVerifier =
    "006d082b64ed094ee86d66c9bdff917cc3b38fe3ebed2471946164b9ce6f5753"
    "4c206386ab8535ea78a52f0295234d394b30aa24f58231490ee76f041c78135b"
    "fb3c55ebe0662bc3b7a763960dbb856461c1b590b01b9dd26dd7cacaf39b81af";
// The bytes ff fe 61 62 (not UTF-8) in byte-per-unit form under TRIPLE_DES_SHA1.
constexpr const char* kInvalidUtf8Verifier =
    "3bfd69c7c153ba42b09b3fd83f0d2ff3f57a354cc095e1144ef0f758717c797d"
    "4bed4bc15fda190519718acfc7ca404a17b31bdc4a7fbf16adf4096aa1a392fd"
    "836aea3905756e5ceb9d057c4bfb0a4a8c3a1132f6f93af3b4aad87661908ca3";
// The empty password under AES128_SHA256: the verifier plaintext is 96 zero bytes.
constexpr const char* kEmptyPasswordVerifier =
    "ffc084be8c88ad5ae17592aa8c6f0714ea65398baa255cc0f3a66a09f41bfd55"
    "a50b4621c9e75283b0a04fe41bd29bd0286274d1b7c742f1d3cfee104ded242a"
    "80ffd350d6b09d3ee4dd269ce14484abfcd5aeb2fa744ee4dfaa2ec326676c5b";
// kForty (40 code units, 80 bytes in UTF-16LE) under AES128_SHA1.
constexpr const char* kForty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
constexpr const char* kFortyVerifier =
    "4614f3d9b154efbe54815f9ec76e69404d92becc8256ae5017e25e4b27cba4aa"
    "05181c9a4acbbbb1c00d9a27f655c23b8d69353bc1a1c1a5970558f97955b2c1"
    "12711e54563af1bec374847fb823b6742874a9293ff17b60f26fa15d136f5118";

const std::string kPasswoerd = "p\xC3\xA4ssw\xC3\xB6rd";

// ---- Builders ----------------------------------------------------------------------------------

// A header page: recognisable filler, the verifier block, the encryption field, salt 01 02 03 04.
ByteVector make_header(const char* verifier_hex, std::uint32_t encryption_field) {
    ByteVector header(kPageSize);
    for (std::size_t i = 0; i < header.size(); ++i) {
        header[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    const ByteVector verifier = from_hex(verifier_hex);
    std::memcpy(header.data() + kVerifierOffset, verifier.data(), kVerifierSize);
    domain::store_le32(header.data() + kEncryptionFieldOffset, encryption_field);
    const std::uint8_t salt[] = {1, 2, 3, 4};
    std::memcpy(header.data() + kVerifierSaltOffset, salt, 4);
    return header;
}

ByteVector make_header(const VerifierFixture& file) {
    return make_header(file.verifier, static_cast<std::uint32_t>(file.mode));
}

// A stored page: salt a1 b2 c3 d4, the given type word, 10 11 .. 17, then the pattern body.
ByteVector make_page(std::uint32_t type_word = 0x00400007) {
    ByteVector page(kPageSize);
    const std::uint8_t salt[] = {0xA1, 0xB2, 0xC3, 0xD4};
    std::memcpy(page.data(), salt, 4);
    domain::store_le32(page.data() + 4, type_word);
    for (std::size_t i = 8; i < 16; ++i) {
        page[i] = static_cast<std::uint8_t>(0x10 + i - 8);
    }
    for (std::size_t i = 0; i < kPageSize - 16; ++i) {
        page[16 + i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return page;
}

ByteVector ascii_utf16(const std::string& text) {
    ByteVector bytes;
    for (char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// The header as decrypt_page(0) should return it: the verifier block replaced by the password
// form followed by zero bytes.
ByteVector expected_plain_header(const ByteVector& header, const ByteVector& password_form) {
    ByteVector expected = header;
    std::memset(expected.data() + kVerifierOffset, 0, kVerifierSize);
    std::copy(password_form.begin(), password_form.end(), expected.begin() + kVerifierOffset);
    return expected;
}

void expect_decrypted_page(const ByteVector& plain, const ByteVector& stored,
                           const PageFixture& fixture) {
    ASSERT_EQ(plain.size(), kPageSize);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 16, plain.begin()));
    EXPECT_EQ(to_hex(ByteSpan(plain).subspan(16, 16)), fixture.first_block);
    EXPECT_EQ(to_hex(crypto::sha256(plain)), fixture.page_digest);
}

template <typename Exception>
void expect_throw_text(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// ---- Tests -------------------------------------------------------------------------------------

TEST(SdfPageCipher, ResolvesEachModeAndDecryptsPagesUnderIt) {
    for (std::size_t i = 0; i < std::size(kSecretFiles); ++i) {
        SCOPED_TRACE(static_cast<int>(kSecretFiles[i].mode));
        const ByteVector header = make_header(kSecretFiles[i]);
        const ByteVector page = make_page();
        SdfPageCipher cipher(header, "secret");
        // The first page read resolves the mode on its way.
        expect_decrypted_page(cipher.decrypt_page(7, page), page, kSecretPages[i]);
        EXPECT_EQ(cipher.resolved_mode(), kSecretFiles[i].mode);
        EXPECT_TRUE(cipher.verify_password());
        EXPECT_EQ(cipher.decrypt_page(0, header),
                  expected_plain_header(header, ascii_utf16("secret")));
        // The page number takes no part: the same stored page decrypts the same anywhere.
        EXPECT_EQ(cipher.decrypt_page(123456, page), cipher.decrypt_page(7, page));
    }
}

TEST(SdfPageCipher, VerifyWithModeMatchesOnlyTheFilesMode) {
    const EncryptionMode all[] = {EncryptionMode::TRIPLE_DES_SHA1, EncryptionMode::AES128_SHA1,
                                  EncryptionMode::AES128_SHA256, EncryptionMode::AES256_SHA512};
    for (const VerifierFixture& file : kSecretFiles) {
        for (EncryptionMode mode : all) {
            SCOPED_TRACE(std::to_string(static_cast<int>(file.mode)) + " asked " +
                         std::to_string(static_cast<int>(mode)));
            SdfPageCipher cipher(make_header(file), "secret");
            EXPECT_EQ(cipher.verify_password_with_mode(mode), mode == file.mode);
            // A miss leaves the cipher unresolved; a full resolution still finds the file's mode.
            EXPECT_EQ(cipher.resolved_mode(), file.mode);
        }
    }
}

TEST(SdfPageCipher, ResolvedModeIsKeptWhenAnotherModeIsAsked) {
    SdfPageCipher cipher(make_header(kSecretFiles[2]), "secret");
    ASSERT_TRUE(cipher.verify_password());
    EXPECT_FALSE(cipher.verify_password_with_mode(EncryptionMode::AES256_SHA512));
    EXPECT_FALSE(cipher.verify_password_with_mode(EncryptionMode::TRIPLE_DES_SHA1));
    EXPECT_EQ(cipher.resolved_mode(), EncryptionMode::AES128_SHA256);
    EXPECT_TRUE(cipher.verify_password_with_mode(EncryptionMode::AES128_SHA256));
    const ByteVector page = make_page();
    expect_decrypted_page(cipher.decrypt_page(9, page), page, kSecretPages[2]);
}

TEST(SdfPageCipher, ModesWithoutKeyMaterialThrow) {
    const ByteVector header = make_header(kSecretFiles[3]);
    struct Case {
        const char* name;
        std::string password;
        bool resolve_first;
    };
    const Case cases[] = {{"unresolved", "secret", false},
                          {"resolved", "secret", true},
                          {"wrong password", "Secret", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdfPageCipher cipher(header, c.password);
        if (c.resolve_first) {
            ASSERT_TRUE(cipher.verify_password());
        }
        expect_throw_text<domain::UnsupportedEncryptionModeException>(
            [&] { cipher.verify_password_with_mode(EncryptionMode::NONE); },
            "unsupported .sdf encryption mode: 0");
        expect_throw_text<domain::UnsupportedEncryptionModeException>(
            [&] { cipher.verify_password_with_mode(static_cast<EncryptionMode>(7)); },
            "unsupported .sdf encryption mode: 7");
        EXPECT_EQ(cipher.verify_password(), c.password == "secret");
        if (c.resolve_first) {
            EXPECT_EQ(cipher.resolved_mode(), EncryptionMode::AES256_SHA512);
        }
    }
}

TEST(SdfPageCipher, WrongPasswordResolvesNothingAndLeavesPlainPagesReadable) {
    for (const VerifierFixture& file : kSecretFiles) {
        SCOPED_TRACE(static_cast<int>(file.mode));
        const ByteVector header = make_header(file);
        SdfPageCipher cipher(header, "Secret");
        EXPECT_FALSE(cipher.verify_password());
        EXPECT_FALSE(cipher.verify_password());  // tried afresh, still no match
        EXPECT_FALSE(cipher.verify_password_with_mode(file.mode));
        expect_throw_text<domain::InvalidPasswordException>([&] { cipher.resolved_mode(); },
                                                            "password verification failed");
        expect_throw_text<domain::InvalidPasswordException>([&] { cipher.decrypt_page(0, header); },
                                                            "password verification failed");
        expect_throw_text<domain::InvalidPasswordException>(
            [&] { cipher.decrypt_page(3, make_page()); }, "password verification failed");
        const ByteVector plain_page = make_page(0x0020ABCD);
        EXPECT_EQ(cipher.decrypt_page(3, plain_page), plain_page);
    }
}

// The page type is bits 20-23 of the word at offset 4; types 0, 1 and 2 are stored in plain.
TEST(SdfPageCipher, PageTypeDecidesWhetherThePageIsEncrypted) {
    struct Case {
        std::uint32_t type_word;
        bool encrypted;
    };
    const Case cases[] = {
        {0x00000000, false}, {0x0010ABCD, false}, {0x002FFFFF, false},
        {0xFF100001, false},  // bits above 23 are not the type
        {0x0F000000, false},  // bits 24-27 alone: type 0
        {0x00300000, true},  {0x004FFFFF, true},  {0x00F00000, true},
    };
    SdfPageCipher right(make_header(kSecretFiles[1]), "secret");
    SdfPageCipher wrong(make_header(kSecretFiles[1]), "wrong");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type_word);
        const ByteVector page = make_page(c.type_word);
        const ByteVector plain = right.decrypt_page(5, page);
        ASSERT_EQ(plain.size(), page.size());
        EXPECT_TRUE(std::equal(page.begin(), page.begin() + 16, plain.begin()));
        EXPECT_EQ(plain == page, !c.encrypted);
        if (c.encrypted) {
            EXPECT_THROW(wrong.decrypt_page(5, page), domain::InvalidPasswordException);
        } else {
            EXPECT_EQ(wrong.decrypt_page(5, page), page);
        }
    }
    // The salt is part of the key: the same body under another salt decrypts differently.
    ByteVector other_salt = make_page();
    other_salt[0] ^= 0x01;
    EXPECT_NE(to_hex(ByteSpan(right.decrypt_page(5, other_salt)).subspan(16, 16)),
              kSecretPages[1].first_block);
}

TEST(SdfPageCipher, HeaderEncryptionFieldIsNeverConsulted) {
    const std::uint32_t fields[] = {0, 1, 2, 3, 4, 7, 0xFFFFFFFF};
    for (std::uint32_t field : fields) {
        SCOPED_TRACE(field);
        const ByteVector header = make_header(kSecretFiles[3].verifier, field);
        SdfPageCipher cipher(header, "secret");
        EXPECT_EQ(cipher.resolved_mode(), EncryptionMode::AES256_SHA512);
        EXPECT_EQ(cipher.decrypt_page(0, header),
                  expected_plain_header(header, ascii_utf16("secret")));
    }
}

TEST(SdfPageCipher, PasswordLengthCountsUtf16CodeUnits) {
    auto repeat = [](const std::string& unit, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            text += unit;
        }
        return text;
    };
    const std::string e_acute = "\xC3\xA9";            // U+00E9: one code unit, two bytes
    const std::string key_emoji = "\xF0\x9F\x94\x91";  // U+1F511: two code units, four bytes
    struct Case {
        const char* name;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"40 ASCII", repeat("a", 40), true},
        {"41 ASCII", repeat("a", 41), false},
        {"40 x U+00E9 (80 bytes)", repeat(e_acute, 40), true},
        {"41 x U+00E9", repeat(e_acute, 41), false},
        {"20 x U+1F511 (40 units)", repeat(key_emoji, 20), true},
        {"21 x U+1F511 (42 units)", repeat(key_emoji, 21), false},
        {"40 invalid bytes", repeat("\xFF", 40), true},
        {"41 invalid bytes", repeat("\xFF", 41), false},
        {"very long", repeat("z", 100000), false},
    };
    const ByteVector header = make_header(kSecretFiles[0]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            SdfPageCipher cipher(header, c.password);
            EXPECT_FALSE(cipher.verify_password());
        } else {
            expect_throw_text<std::invalid_argument>(
                [&] { SdfPageCipher cipher(header, c.password); },
                "password exceeds maximum supported length");
        }
    }
    // The length is refused before the header is looked at.
    expect_throw_text<std::invalid_argument>(
        [] { SdfPageCipher cipher(ByteVector(10), std::string(41, 'a')); },
        "password exceeds maximum supported length");
}

TEST(SdfPageCipher, FortyUnitAndEmptyPasswordsMatch) {
    struct Case {
        const char* name;
        std::string password;
        const char* verifier;
        EncryptionMode mode;
    };
    const Case cases[] = {
        {"40 units", kForty, kFortyVerifier, EncryptionMode::AES128_SHA1},
        {"empty", "", kEmptyPasswordVerifier, EncryptionMode::AES128_SHA256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteVector header = make_header(c.verifier, 0);
        SdfPageCipher cipher(header, c.password);
        EXPECT_EQ(cipher.resolved_mode(), c.mode);
        EXPECT_EQ(cipher.decrypt_page(0, header),
                  expected_plain_header(header, ascii_utf16(c.password)));
        SdfPageCipher other(header, "x");
        EXPECT_FALSE(other.verify_password());
    }
}

// A non-ASCII password is tried in its real UTF-16LE form and then one code unit per UTF-8
// byte; whichever matched keys the header block and every page.
TEST(SdfPageCipher, NonAsciiPasswordForms) {
    const ByteVector passwoerd_utf16 = {'p', 0, 0xE4, 0, 's', 0, 's', 0,
                                        'w', 0, 0xF6, 0, 'r', 0, 'd', 0};
    ByteVector passwoerd_bytes;
    for (char c : kPasswoerd) {
        passwoerd_bytes.push_back(static_cast<std::uint8_t>(c));
        passwoerd_bytes.push_back(0);
    }
    const ByteVector key_emoji_utf16 = {'k', 0, 'e', 0, 'y', 0, 0x3D, 0xD8, 0x11, 0xDD};
    const ByteVector invalid_bytes = {0xFF, 0, 0xFE, 0, 'a', 0, 'b', 0};

    struct Case {
        const char* name;
        std::string password;
        const char* verifier;
        EncryptionMode mode;
        const ByteVector* form;
        const PageFixture* page;
    };
    const Case cases[] = {
        {"real UTF-16LE", kPasswoerd, kPasswoerdUtf16Verifier, EncryptionMode::AES128_SHA256,
         &passwoerd_utf16, &kPasswoerdUtf16Page},
        {"byte per unit", kPasswoerd, kPasswoerdByteUnitsVerifier, EncryptionMode::AES128_SHA1,
         &passwoerd_bytes, &kPasswoerdByteUnitsPage},
        {"surrogate pair", "key\xF0\x9F\x94\x91", kKeyEmojiVerifier, EncryptionMode::AES256_SHA512,
         &key_emoji_utf16, nullptr},
        {"not UTF-8",
         "\xFF\xFE"
         "ab",
         kInvalidUtf8Verifier, EncryptionMode::TRIPLE_DES_SHA1, &invalid_bytes, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteVector header = make_header(c.verifier, 0);
        SdfPageCipher cipher(header, c.password);
        EXPECT_EQ(cipher.resolved_mode(), c.mode);
        EXPECT_EQ(cipher.decrypt_page(0, header), expected_plain_header(header, *c.form));
        if (c.page != nullptr) {
            const ByteVector page = make_page();
            expect_decrypted_page(cipher.decrypt_page(2, page), page, *c.page);
        }
        SdfPageCipher by_mode(header, c.password);
        EXPECT_TRUE(by_mode.verify_password_with_mode(c.mode));
        EXPECT_EQ(by_mode.decrypt_page(0, header), expected_plain_header(header, *c.form));
    }

    // Another spelling matches neither form.
    EXPECT_FALSE(
        SdfPageCipher(make_header(kPasswoerdUtf16Verifier, 0), "passwoerd").verify_password());
    // "pässwörd" in Latin-1 is not UTF-8, so its only form is one unit per byte, which happens to
    // be the real UTF-16LE of "pässwörd": it opens that file, but not the byte-per-unit one.
    const std::string latin1 = "p\xE4ssw\xF6rd";
    EXPECT_EQ(SdfPageCipher(make_header(kPasswoerdUtf16Verifier, 0), latin1).resolved_mode(),
              EncryptionMode::AES128_SHA256);
    EXPECT_FALSE(
        SdfPageCipher(make_header(kPasswoerdByteUnitsVerifier, 0), latin1).verify_password());
}

TEST(SdfPageCipher, InputsTooShortAreRefused) {
    expect_throw_text<std::invalid_argument>(
        [] { SdfPageCipher cipher(ByteVector(191), "secret"); },
        "header page too short to hold the password verifier");

    const ByteVector header = make_header(kSecretFiles[1]);
    SdfPageCipher cipher(header, "secret");
    expect_throw_text<std::invalid_argument>(
        [&] { cipher.decrypt_page(0, ByteSpan(header).first(171)); }, "page too short to decrypt");
    const ByteVector page = make_page();
    expect_throw_text<std::invalid_argument>(
        [&] { cipher.decrypt_page(1, ByteSpan(page).first(7)); }, "page too short to decrypt");
    expect_throw_text<std::invalid_argument>(
        [&] { cipher.decrypt_page(1, ByteSpan(page).first(15)); }, "page too short to decrypt");
    expect_throw_text<std::invalid_argument>(
        [&] { cipher.decrypt_page(1, ByteSpan(page).first(16 + 20)); },
        "AES-CBC ciphertext length must be a multiple of 16 bytes");

    // Exactly the verifier's end for page 0, and a short plain page, are fine.
    EXPECT_EQ(cipher.decrypt_page(0, ByteSpan(header).first(172)).size(), 172u);
    const ByteVector plain_page = make_page(0x00100000);
    EXPECT_EQ(cipher.decrypt_page(1, ByteSpan(plain_page).first(8)),
              ByteVector(plain_page.begin(), plain_page.begin() + 8));
    // A header page of exactly 192 bytes holds every field the cipher reads.
    SdfPageCipher small(ByteSpan(header).first(192), "secret");
    EXPECT_EQ(small.resolved_mode(), EncryptionMode::AES128_SHA1);
}

// Real engine-written files, when the corpus folder is present: the documented passwords open
// them in the documented modes, and every page decrypts with its first 16 bytes kept.
TEST(SdfPageCipher, CorpusFilesResolve) {
    if (kCorpusDir.empty() || !fs::is_directory(kCorpusDir)) {
        GTEST_SKIP() << "corpus folder not found";
    }
    struct Case {
        const char* file;
        const char* password;
        EncryptionMode mode;
    };
    const Case cases[] = {
        {"ksr-35-encrypted.sdf", "12341234", EncryptionMode::AES128_SHA1},
        {"dentist-40-encrypted.sdf", "database32", EncryptionMode::AES128_SHA256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(kCorpusDir / c.file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot open";
        const ByteVector file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        ASSERT_GE(file.size(), kPageSize);
        const ByteSpan header = ByteSpan(file).first(kPageSize);

        SdfPageCipher cipher(header, c.password);
        EXPECT_EQ(cipher.resolved_mode(), c.mode);
        const ByteVector plain_header = cipher.decrypt_page(0, header);
        ByteVector expected_block = ascii_utf16(c.password);
        expected_block.resize(kVerifierSize, 0);
        EXPECT_EQ(ByteVector(plain_header.begin() + kVerifierOffset,
                             plain_header.begin() + kVerifierOffset + kVerifierSize),
                  expected_block);
        for (std::size_t n = 1; n < file.size() / kPageSize; ++n) {
            const ByteSpan page = ByteSpan(file).subspan(n * kPageSize, kPageSize);
            const ByteVector plain = cipher.decrypt_page(n, page);
            ASSERT_EQ(plain.size(), kPageSize);
            EXPECT_TRUE(std::equal(page.begin(), page.begin() + 16, plain.begin()));
        }
        EXPECT_FALSE(SdfPageCipher(header, std::string(c.password) + "x").verify_password());
    }
}

}  // namespace
}  // namespace sdf::parsing
