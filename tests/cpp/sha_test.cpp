#include "crypto/sha.h"

#include <gtest/gtest.h>

#include "hex.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sdf::crypto {
namespace {

using test::to_hex;

domain::ByteSpan as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// FIPS 180-4 example messages (as in the NIST example files and FIPS 180-2 appendices).
struct KnownAnswer {
    const char* name;
    std::string message;
    const char* sha1;
    const char* sha256;
    const char* sha512;
};

const std::vector<KnownAnswer>& fips_vectors() {
    static const std::vector<KnownAnswer> vectors = {
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
         "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "m"
         "nopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {"one million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    return vectors;
}

TEST(Sha, FipsKnownAnswers) {
    for (const KnownAnswer& v : fips_vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(to_hex(sha1(as_bytes(v.message))), v.sha1);
        EXPECT_EQ(to_hex(sha256(as_bytes(v.message))), v.sha256);
        EXPECT_EQ(to_hex(sha512(as_bytes(v.message))), v.sha512);
        EXPECT_EQ(to_hex(sha1_portable(as_bytes(v.message))), v.sha1);
        EXPECT_EQ(to_hex(sha256_portable(as_bytes(v.message))), v.sha256);
    }
}

// Messages of n bytes 'a' around the padding boundaries: the 0x80 byte and the length field fit
// in the last block up to 55 (SHA-1/256) or 111 (SHA-512) bytes of tail, beyond that they need
// one more block. Expected digests computed with Python's hashlib, e.g.
// hashlib.sha256(b"a" * 55).hexdigest().
TEST(Sha, Sha1AndSha256AtPaddingBoundaries) {
    struct Case {
        std::size_t length;
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a",
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699",
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5",
         "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d",
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56",
         "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "f34c1488385346a55709ba056ddd08280dd4c6d6",
         "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string message(c.length, 'a');
        EXPECT_EQ(to_hex(sha1(as_bytes(message))), c.sha1);
        EXPECT_EQ(to_hex(sha256(as_bytes(message))), c.sha256);
        EXPECT_EQ(to_hex(sha1_portable(as_bytes(message))), c.sha1);
        EXPECT_EQ(to_hex(sha256_portable(as_bytes(message))), c.sha256);
    }
}

// The SHA-extension path against the portable one over every length up to five blocks, with
// bytes that vary in every position (the known answers above are mostly runs of one letter).
TEST(Sha, HardwarePathAgreesWithPortableOnEveryLength) {
    if (!sha_hardware_available()) {
        GTEST_SKIP() << "this processor has no SHA extensions";
    }
    std::vector<std::uint8_t> bytes(5 * 64 + 1);
    std::uint32_t seed = 0x9E3779B9;
    for (std::uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        const domain::ByteSpan message(bytes.data(), length);
        EXPECT_EQ(to_hex(sha1(message)), to_hex(sha1_portable(message)));
        EXPECT_EQ(to_hex(sha256(message)), to_hex(sha256_portable(message)));
    }
}

TEST(Sha, Sha512AtPaddingBoundaries) {
    struct Case {
        std::size_t length;
        const char* sha512;
    };
    const Case cases[] = {
        {111,
         "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828"
         "274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
        {112,
         "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d9"
         "70929b719ecbb152f58f130a407c8830604b70ca"},
        {127,
         "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91bab50a51e088769a5c1eff4782"
         "ace147dce3642554199876374291f5d921629502"},
        {128,
         "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd5"
         "79f3e33abdfbe351909519a846d465c59582f321"},
        {239,
         "52c853cb8d907f3d4d6b889beb027985d7c273486d75f8baf26f80d24e90c74c6c3de3e22131582380a7d14d"
         "43f2941a31385439cd6ddc469f628015e50bf286"},
        {240,
         "4c296d90c61052a62ffb1dd196f1b7b09373b1f93e71836baebf89690546b7595684dbe9467a8e484fa0d109"
         "4272b4344a7c24f5fee8daedeb0bf549c985ab5f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string message(c.length, 'a');
        EXPECT_EQ(to_hex(sha512(as_bytes(message))), c.sha512);
    }
}

// The expansion of SHA-1("secret" in UTF-16LE followed by the salt 01 02 03 04): the key material
// of the SHA-1 modes. Computed with Python's hashlib as
//   h = sha1(pw + salt); x = sha1(bytes(b ^ 0x36 for b in h) + b"\x36" * 44)
//   y = sha1(bytes(b ^ 0x5C for b in h) + b"\x5C" * 44); expected = x + y
TEST(Sha1ExpandKey, KnownAnswer) {
    const std::vector<std::uint8_t> password = {'s', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
    const std::vector<std::uint8_t> salt = {1, 2, 3, 4};
    const Sha1ExpandedKey key = sha1_expand_key(password, salt);
    EXPECT_EQ(to_hex(key),
              "35608a33e3a96bfca53e23aca2714a2244dd042a97ec2e28704b897efbee7f6119e24cb2447462cf");

    // The AES-128 key of the SHA-1 mode is the first 16 bytes of x, not of h = SHA-1(pw + salt).
    std::vector<std::uint8_t> joined = password;
    joined.insert(joined.end(), salt.begin(), salt.end());
    EXPECT_EQ(to_hex(sha1(joined)), "27055929f629da35ae0b98f3e91bbbdceb29b1fc");
    EXPECT_NE(to_hex(domain::ByteSpan(key).first(16)),
              to_hex(domain::ByteSpan(sha1(joined)).first(16)));
}

TEST(Sha1ExpandKey, EachHalfIsTheDigestOfExactlyOnePadBlock) {
    const std::string message = "abc";
    const Sha1Digest h = sha1(as_bytes(message));
    std::vector<std::uint8_t> inner(64, 0x36);
    std::vector<std::uint8_t> outer(64, 0x5C);
    for (std::size_t i = 0; i < h.size(); ++i) {
        inner[i] ^= h[i];
        outer[i] ^= h[i];
    }
    const Sha1ExpandedKey key = sha1_expand_key(as_bytes(message), {});
    EXPECT_EQ(to_hex(domain::ByteSpan(key).first(20)), to_hex(sha1(inner)));
    EXPECT_EQ(to_hex(domain::ByteSpan(key).last(20)), to_hex(sha1(outer)));

    // One byte more or less in the pad block gives other key bytes.
    std::vector<std::uint8_t> longer = inner;
    longer.push_back(0x36);
    std::vector<std::uint8_t> shorter(inner.begin(), inner.end() - 1);
    EXPECT_NE(to_hex(domain::ByteSpan(key).first(20)), to_hex(sha1(longer)));
    EXPECT_NE(to_hex(domain::ByteSpan(key).first(20)), to_hex(sha1(shorter)));
}

// A key of any length up to 40 bytes is that many leading bytes of the whole expansion, whether
// it ends inside the first digest (AES-128), exactly at its end, or inside the second (Triple
// DES); more than 40 cannot be made.
TEST(Sha1ExpandKey, ShorterKeysAreLeadingBytesOfTheWhole) {
    const std::vector<std::uint8_t> password = {'s', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
    const std::vector<std::uint8_t> salt = {1, 2, 3, 4};
    const Sha1ExpandedKey whole = sha1_expand_key(password, salt);
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> key(size, 0xEE);
        sha1_expand_key_into(password, salt, key);
        EXPECT_EQ(to_hex(key), to_hex(domain::ByteSpan(whole).first(size)));
    }
    std::vector<std::uint8_t> too_long(whole.size() + 1);
    EXPECT_THROW(sha1_expand_key_into(password, salt, too_long), std::invalid_argument);
}

TEST(Sha1ExpandKey, DependsOnlyOnTheConcatenation) {
    // Long enough that some splits fall inside the second and third SHA-1 blocks.
    std::string whole("pass\0w\xF6rd-", 10);
    for (int i = 0; i < 140; ++i) {
        whole += static_cast<char>('A' + i % 26);
    }
    const std::string reference = to_hex(sha1_expand_key(as_bytes(whole), {}));
    for (std::size_t split = 0; split <= whole.size(); ++split) {
        SCOPED_TRACE(split);
        const std::string_view text(whole);
        EXPECT_EQ(
            to_hex(sha1_expand_key(as_bytes(text.substr(0, split)), as_bytes(text.substr(split)))),
            reference);
    }
    // Two empty spans expand the digest of the empty message (hashlib, as above).
    EXPECT_EQ(to_hex(sha1_expand_key({}, {})),
              "d67c99ba25d88b618d638842271fde098812e8e544bc9da49b808ba2e09f1d1d8ce7eac77d88de27");
}

}  // namespace
}  // namespace sdf::crypto
