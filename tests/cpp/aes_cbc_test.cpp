/*
 * Checks AES-CBC decryption against known answers, across implementations and on faulty input.
 * Published vectors and page-sized digests fix the correct output, and the portable implementation
 * then serves as the reference for lengths and keys that have no published answer. The remaining
 * tests cover the exception texts, empty input and the way CBC carries a change from one block to
 * the next. Generated ciphertext comes from one fixed formula, so each run sees the same bytes.
 */
#include "crypto/aes_cbc.h"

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

// Ciphertext byte i is (7i + 3) mod 256: a page-sized input whose plaintext digests were computed
// with Python's `cryptography` (Cipher(AES(key), CBC(iv)).decryptor()) and hashlib.sha256.
ByteVector pattern(std::size_t size) {
    ByteVector bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast keeps the low byte: i = 36 gives 255 and i = 37 gives 262, stored as 6. The
        // sequence repeats after 256 bytes, so the first 16 blocks all differ from one another.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// XOR with zeros changes nothing, so under this IV the first plaintext block shows the block
// cipher alone. These constants have static storage, which lets lambdas use them without a
// capture.
const ByteVector kZeroIv(16, 0);
const ByteVector kKey128 = from_hex("000102030405060708090a0b0c0d0e0f");
const ByteVector kKey256 =
    from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// All fields but the name are hex text. The plaintext is compared with what to_hex returns, so it
// must be spelled the same way, in lower case and without separators.
struct Vector {
    const char* name;
    const char* key;
    const char* iv;
    const char* ciphertext;
    const char* plaintext;
};

// FIPS-197 appendix C.1 and C.3 (one block; with a zero IV, CBC decryption of one block is the
// bare inverse cipher), and SP 800-38A F.2.2 (CBC-AES128.Decrypt) and F.2.6 (CBC-AES256.Decrypt).
const Vector kVectors[] = {
    {"FIPS-197 C.1 AES-128", "000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
     "69c4e0d86a7b0430d8cdb78070b4c55a", "00112233445566778899aabbccddeeff"},
    {"FIPS-197 C.3 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00000000000000000000000000000000", "8ea2b7ca516745bfeafc49904b496089",
     "00112233445566778899aabbccddeeff"},
    {"SP 800-38A F.2.2 CBC-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"},
    {"SP 800-38A F.2.6 CBC-AES256",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"},
};

constexpr AesImplementation kImplementations[] = {AesImplementation::kFastest,
                                                  AesImplementation::kPortable};

// The label for SCOPED_TRACE. It tells apart a kFastest run that has AES instructions from one on
// a machine without them, where a pass says nothing about the hardware path.
const char* name_of(AesImplementation implementation) {
    if (implementation == AesImplementation::kPortable) {
        return "portable";
    }
    return aes_hardware_available() ? "AES instructions" : "fastest (portable here)";
}

// Each known answer goes through both implementations (key expansion and decryption), into a
// separate buffer and in place.
TEST(AesCbcDecryptor, KnownAnswersOnEveryPath) {
    for (const AesImplementation implementation : kImplementations) {
        SCOPED_TRACE(name_of(implementation));
        for (const Vector& v : kVectors) {
            SCOPED_TRACE(v.name);
            const AesCbcDecryptor decryptor(from_hex(v.key), from_hex(v.iv), implementation);
            const ByteVector ciphertext = from_hex(v.ciphertext);
            EXPECT_EQ(to_hex(decryptor.decrypt(ciphertext)), v.plaintext);
            // A copy, because decrypting in place overwrites the input. CBC needs each ciphertext
            // block again to unmask the following plaintext block, so an implementation that
            // overwrites it too early fails here on the four-block vectors, though not on the
            // one-block ones.
            ByteVector in_place = ciphertext;
            decryptor.decrypt_into(in_place, in_place);
            EXPECT_EQ(to_hex(in_place), v.plaintext);
        }
    }
}

// Every length from one block to a little over two groups of eight, under keys that are not
// the tidy counting bytes: each implementation decrypts every prefix of the input the same way,
// since in CBC a plaintext block depends only on its ciphertext block and the one before.
TEST(AesCbcDecryptor, ImplementationsAgreeOnEveryLengthAndKey) {
    // Nineteen blocks are two groups of eight and three more, so the prefixes below end at each
    // position within a group as well as on its boundary.
    const ByteVector ciphertext = pattern(16 * 19);
    for (const std::size_t key_size : {kAes128KeySize, kAes256KeySize}) {
        for (std::uint8_t seed = 0; seed < 4; ++seed) {
            ByteVector key(key_size);
            for (std::size_t i = 0; i < key_size; ++i) {
                // The seed enters twice, in the sum and in the XOR. For i = 0, seed 0 gives 0xA5,
                // and seed 1 gives 0xE2 ^ 0x10 = 0xF2.
                key[i] = static_cast<std::uint8_t>((i * 97 + seed * 61 + 0xA5) ^ (seed << 4));
            }
            // Not zero, so a first block that skipped the XOR with the IV would be noticed.
            const ByteVector iv = pattern(16);
            const AesCbcDecryptor fastest(key, iv, AesImplementation::kFastest);
            const AesCbcDecryptor portable(key, iv, AesImplementation::kPortable);
            // Decrypted once and used as the reference for each length; a shorter input must give
            // exactly the start of this result.
            const ByteVector whole = portable.decrypt(ciphertext);
            for (std::size_t blocks = 1; blocks <= 19; ++blocks) {
                SCOPED_TRACE(std::to_string(key_size) + "-byte key, seed " + std::to_string(seed) +
                             ", " + std::to_string(blocks) + " blocks");
                const ByteSpan input = ByteSpan(ciphertext).first(16 * blocks);
                const ByteVector got = fastest.decrypt(input);
                EXPECT_EQ(got, ByteVector(whole.begin(), whole.begin() + 16 * blocks));
                // The in-place result is held against the separate-buffer one, which has just been
                // compared with the reference.
                ByteVector in_place(input.begin(), input.end());
                fastest.decrypt_into(in_place, in_place);
                EXPECT_EQ(in_place, got);
            }
        }
    }
}

// A 4080-byte page body (255 blocks: groups of eight on the hardware path and a tail of seven).
TEST(AesCbcDecryptor, PageSizedKnownAnswersOnEveryPath) {
    struct Case {
        const ByteVector* key;
        const char* first_block;
        const char* digest;
    };
    const Case cases[] = {
        {&kKey128, "b7880ebe72183be821cb5cb8d8b29cd1",
         "6f2b979c6896d4072e05e5d501b713b1861fee611758aa06c410905830f62013"},
        {&kKey256, "aac50f171e60cbf35dcd4526a1fced8c",
         "8e7e81348ea76443c53bc105e1af56797c69c51d4e60c7687b7ba2ee6a5535eb"},
    };
    const ByteVector ciphertext = pattern(4080);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key->size());
        // No implementation is named, so this takes the constructor's default choice; the portable
        // one is requested explicitly below.
        const AesCbcDecryptor decryptor(*c.key, kZeroIv);
        const ByteVector via_dispatch = decryptor.decrypt(ciphertext);
        const ByteVector via_portable =
            AesCbcDecryptor(*c.key, kZeroIv, AesImplementation::kPortable).decrypt(ciphertext);
        // ASSERT stops the test here, since first(16) on a shorter result would be undefined
        // behaviour.
        ASSERT_EQ(via_dispatch.size(), 4080u);
        // The first block is checked apart from the digest: if it matches and the digest does not,
        // the error lies in a later block or in sha256 itself.
        EXPECT_EQ(to_hex(ByteSpan(via_dispatch).first(16)), c.first_block);
        EXPECT_EQ(to_hex(sha256(via_dispatch)), c.digest);
        EXPECT_EQ(to_hex(sha256(via_portable)), c.digest);
        ByteVector in_place = ciphertext;
        decryptor.decrypt_into(in_place, in_place);
        EXPECT_EQ(in_place, via_dispatch);
    }
}

TEST(AesCbcDecryptor, ErrorTexts) {
    struct Case {
        const char* name;
        // std::function lets lambdas with and without captures share one table. Nothing runs until
        // the loop below calls it, so each exception is raised inside the try.
        std::function<void()> call;
        const char* message;
    };
    const AesCbcDecryptor decryptor(kKey128, kZeroIv);
    const AesCbcDecryptor portable(kKey128, kZeroIv, AesImplementation::kPortable);
    // Sixteen bytes long on purpose. The 17-byte input breaks both the block rule and the
    // equal-length rule, and the expected text shows that the block rule is tested first; the
    // 32-byte input passes it and fails only on the output's length.
    ByteVector out(16);
    // The first three cases must throw from the constructor, the others from the decrypt calls. A
    // 24-byte key is a valid AES size in general, but this class refuses it.
    const Case cases[] = {
        {"24-byte key", [] { AesCbcDecryptor(ByteVector(24), kZeroIv); },
         "AesCbcDecryptor supports only 128-bit or 256-bit keys"},
        {"empty key", [] { AesCbcDecryptor(ByteVector{}, kZeroIv); },
         "AesCbcDecryptor supports only 128-bit or 256-bit keys"},
        {"15-byte IV", [] { AesCbcDecryptor(kKey128, ByteVector(15)); },
         "AES-CBC IV must be 16 bytes"},
        {"4081 bytes", [&] { decryptor.decrypt(ByteVector(4081)); },
         "AES-CBC ciphertext length must be a multiple of 16 bytes"},
        {"8 bytes, portable", [&] { portable.decrypt(ByteVector(8)); },
         "AES-CBC ciphertext length must be a multiple of 16 bytes"},
        {"17 bytes, into", [&] { decryptor.decrypt_into(ByteVector(17), out); },
         "AES-CBC ciphertext length must be a multiple of 16 bytes"},
        {"output of other length", [&] { decryptor.decrypt_into(ByteVector(32), out); },
         "AES-CBC output must be as long as the ciphertext"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only when the call returned normally. The failure is recorded without ending
            // the test, so the later cases still run. An exception that is not an invalid_argument
            // passes the handler and fails the test as a whole.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(AesCbcDecryptor, EmptyAndPageSizedInputs) {
    const AesCbcDecryptor decryptor(kKey256, kZeroIv);
    // Zero is a multiple of 16, so empty input is not an error and gives empty output.
    EXPECT_TRUE(decryptor.decrypt({}).empty());
    EXPECT_TRUE(
        AesCbcDecryptor(kKey256, kZeroIv, AesImplementation::kPortable).decrypt({}).empty());
    // Output is as long as the input: no padding is looked for or removed.
    EXPECT_EQ(decryptor.decrypt(ByteVector(4080)).size(), 4080u);
}

// CBC: every call starts from the stored IV; a changed ciphertext block garbles its own plaintext
// block and flips exactly the same bits in the next one, and nothing else.
TEST(AesCbcDecryptor, ChainingBehaviour) {
    const AesCbcDecryptor decryptor(kKey128, kZeroIv);
    const ByteVector ciphertext = pattern(16 * 6);
    const ByteVector first = decryptor.decrypt(ciphertext);
    // A repeated call must give the same bytes; if the decryptor kept the last ciphertext block as
    // its next IV, the first block would differ.
    EXPECT_EQ(decryptor.decrypt(ciphertext), first);

    // With a zero IV the first block is the bare block decryption.
    const ByteVector lone = decryptor.decrypt(ByteSpan(ciphertext).first(16));
    // The comparison runs over the 16 bytes of `lone` only, so it also shows that the blocks that
    // follow do not affect the first.
    EXPECT_TRUE(std::equal(lone.begin(), lone.end(), first.begin()));

    ByteVector changed = ciphertext;
    // Byte 37 of the input, which is byte 5 of block 2; 0x21 flips two of its bits.
    changed[2 * 16 + 5] ^= 0x21;
    // Both results are compared with `first`, which came from the unchanged ciphertext.
    for (const ByteVector& plain :
         {decryptor.decrypt(changed),
          AesCbcDecryptor(kKey128, kZeroIv, AesImplementation::kPortable).decrypt(changed)}) {
        for (std::size_t block = 0; block < 6; ++block) {
            SCOPED_TRACE(block);
            const ByteSpan got = ByteSpan(plain).subspan(block * 16, 16);
            const ByteSpan was = ByteSpan(first).subspan(block * 16, 16);
            if (block == 2) {
                // Only a difference is required here, as the garbled bytes follow no simple rule.
                EXPECT_FALSE(std::equal(got.begin(), got.end(), was.begin()));
            } else {
                for (std::size_t i = 0; i < 16; ++i) {
                    // Block 3 is XORed with the changed ciphertext block, so its byte 5 differs by
                    // the same 0x21. For its other bytes, and for blocks 0, 1, 4 and 5, flip is 0
                    // and the bytes must match exactly.
                    const std::uint8_t flip = (block == 3 && i == 5) ? 0x21 : 0x00;
                    EXPECT_EQ(got[i], was[i] ^ flip);
                }
            }
        }
    }
}

}  // namespace
}  // namespace sdf::crypto
