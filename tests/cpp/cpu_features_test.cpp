// Whether the hardware paths of the ciphers and hashes are taken. The other crypto tests hold
// those paths to the portable code, but pass just as well when detection wrongly finds nothing
// and everything runs portably. A run on a processor known to have the instructions sets
// TAMARACK_EXPECT_CRYPTO_INSTRUCTIONS=1 (the aarch64 stage, under qemu's "max" processor), and
// then their absence is a failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "crypto/aes_cbc.h"
#include "crypto/sha.h"

namespace sdf::crypto {
namespace {

bool run_expects_instructions() {
    const char* value = std::getenv("TAMARACK_EXPECT_CRYPTO_INSTRUCTIONS");
    return value != nullptr && std::string_view(value) == "1";
}

TEST(CpuFeatures, FindsTheInstructionsWhereTheRunExpectsThem) {
    if (!run_expects_instructions()) {
        GTEST_SKIP() << "TAMARACK_EXPECT_CRYPTO_INSTRUCTIONS is not 1: nothing is known about "
                        "this processor";
    }
    EXPECT_TRUE(aes_hardware_available());
    EXPECT_TRUE(sha_hardware_available());
}

}  // namespace
}  // namespace sdf::crypto
