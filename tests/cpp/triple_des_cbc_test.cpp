#include "crypto/triple_des_cbc.h"

#include <gtest/gtest.h>

#include "hex.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/sha.h"

namespace sdf::crypto {
namespace {

using domain::ByteSpan;
using domain::ByteVector;

using test::from_hex;
using test::to_hex;

ByteVector repeat3(const ByteVector& des_key) {
    ByteVector key;
    for (int i = 0; i < 3; ++i) {
        key.insert(key.end(), des_key.begin(), des_key.end());
    }
    return key;
}

const ByteVector kZeroIv(8, 0);

// Single DES through K1 = K2 = K3 (Triple DES then reduces to DES), one block with a zero IV, so
// CBC decryption is the bare DES decryption. Published answers, each also checked against
// Python's `cryptography` (TripleDES in ECB mode):
//   - SP 800-20 table A.1 (variable plaintext, key 01..01) and A.2 (variable key, plaintext 0);
//   - the FIPS 81 example ("Now is t" under 0123456789ABCDEF);
//   - the textbook worked example (key 133457799BBCDFF1).
TEST(TripleDesCbcDecryptor, SingleDesKnownAnswersWithEqualKeys) {
    struct Case {
        const char* name;
        const char* key;
        const char* plaintext;
        const char* ciphertext;
    };
    const Case cases[] = {
        {"SP 800-20 variable plaintext 1", "0101010101010101", "8000000000000000",
         "95f8a5e5dd31d900"},
        {"SP 800-20 variable plaintext 2", "0101010101010101", "4000000000000000",
         "dd7f121ca5015619"},
        {"SP 800-20 variable plaintext 3", "0101010101010101", "2000000000000000",
         "2e8653104f3834ea"},
        {"SP 800-20 variable key 1", "8001010101010101", "0000000000000000", "95a8d72813daa94d"},
        {"SP 800-20 variable key 2", "4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
        {"FIPS 81", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"worked example", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TripleDesCbcDecryptor decryptor(repeat3(from_hex(c.key)), kZeroIv);
        EXPECT_EQ(to_hex(decryptor.decrypt(from_hex(c.ciphertext))), c.plaintext);
    }
}

// The parity bit (lowest bit of each key byte) takes no part in the key.
TEST(TripleDesCbcDecryptor, ParityBitsAreIgnored) {
    ByteVector key = repeat3(from_hex("0123456789abcdef"));
    for (std::uint8_t& b : key) {
        b ^= 0x01;
    }
    const TripleDesCbcDecryptor decryptor(key, kZeroIv);
    EXPECT_EQ(to_hex(decryptor.decrypt(from_hex("3fa40e8a984d4815"))), "4e6f772069732074");
}

// Three distinct keys: the SP 800-67 example (keys 0123456789ABCDEF, 23456789ABCDEF01,
// 456789ABCDEF0123; "The quick brown fox jump"), decrypted block by block as ECB, which is what
// CBC with a zero IV does to a lone block.
TEST(TripleDesCbcDecryptor, ThreeKeyKnownAnswerBlockByBlock) {
    const ByteVector key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const TripleDesCbcDecryptor decryptor(key, kZeroIv);
    const char* ciphertexts[] = {"a826fd8ce53b855f", "cce21c8112256fe6", "68d5c05dd9b6b900"};
    const char* plaintexts[] = {"5468652071756663", "6b2062726f776e20", "666f78206a756d70"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(to_hex(decryptor.decrypt(from_hex(ciphertexts[i]))), plaintexts[i]);
    }
}

// A 4080-byte CBC page body under the same three keys and a non-zero IV. Ciphertext byte i is
// (7i + 3) mod 256; the plaintext's first block and SHA-256 were computed with Python's
// `cryptography` (Cipher(TripleDES(key), CBC(iv)).decryptor()) and hashlib.
TEST(TripleDesCbcDecryptor, PageSizedKnownAnswer) {
    const ByteVector key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const TripleDesCbcDecryptor decryptor(key, from_hex("f0e1d2c3b4a59687"));
    ByteVector ciphertext(4080);
    for (std::size_t i = 0; i < ciphertext.size(); ++i) {
        ciphertext[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const ByteVector plain = decryptor.decrypt(ciphertext);
    ASSERT_EQ(plain.size(), 4080u);
    EXPECT_EQ(to_hex(ByteSpan(plain).first(16)), "30ee34b189a5348e78b9e853a56b54d7");
    EXPECT_EQ(to_hex(sha256(plain)),
              "2164f69399c11614e215edb274278573fe3db552a25d83fe3aaf3a46bb120a2f");

    // Same again (every call starts from the IV), and in place.
    EXPECT_EQ(decryptor.decrypt(ciphertext), plain);
    decryptor.decrypt_into(ciphertext, ciphertext);
    EXPECT_EQ(ciphertext, plain);
}

TEST(TripleDesCbcDecryptor, ErrorTexts) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const TripleDesCbcDecryptor decryptor(ByteVector(24, 0x5A), kZeroIv);
    ByteVector out(8);
    const Case cases[] = {
        {"16-byte key", [] { TripleDesCbcDecryptor(ByteVector(16), kZeroIv); },
         "TripleDesCbcDecryptor requires a 24-byte (168-bit) key"},
        {"32-byte key", [] { TripleDesCbcDecryptor(ByteVector(32), kZeroIv); },
         "TripleDesCbcDecryptor requires a 24-byte (168-bit) key"},
        {"16-byte IV", [] { TripleDesCbcDecryptor(ByteVector(24), ByteVector(16)); },
         "3DES-CBC IV must be 8 bytes"},
        {"4081 bytes", [&] { decryptor.decrypt(ByteVector(4081)); },
         "3DES-CBC ciphertext length must be a multiple of 8 bytes"},
        {"12 bytes, into", [&] { decryptor.decrypt_into(ByteVector(12), out); },
         "3DES-CBC ciphertext length must be a multiple of 8 bytes"},
        {"output of other length", [&] { decryptor.decrypt_into(ByteVector(16), out); },
         "3DES-CBC output must be as long as the ciphertext"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TripleDesCbcDecryptor, EmptyInputAndChaining) {
    const TripleDesCbcDecryptor decryptor(
        from_hex("0123456789abcdef23456789abcdef01456789abcdef0123"), kZeroIv);
    EXPECT_TRUE(decryptor.decrypt({}).empty());

    ByteVector ciphertext(8 * 5);
    for (std::size_t i = 0; i < ciphertext.size(); ++i) {
        ciphertext[i] = static_cast<std::uint8_t>(i * 29 + 1);
    }
    const ByteVector first = decryptor.decrypt(ciphertext);
    ByteVector changed = ciphertext;
    changed[8 + 3] ^= 0x80;
    const ByteVector plain = decryptor.decrypt(changed);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(i);
        if (i / 8 == 1) {
            continue;  // the changed block decrypts to garbage
        }
        const std::uint8_t flip = (i == 16 + 3) ? 0x80 : 0x00;
        EXPECT_EQ(plain[i], first[i] ^ flip);
    }
    EXPECT_NE(ByteVector(plain.begin() + 8, plain.begin() + 16),
              ByteVector(first.begin() + 8, first.begin() + 16));
}

}  // namespace
}  // namespace sdf::crypto
