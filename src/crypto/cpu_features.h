#pragma once

// Which optional cryptographic instructions the processor executes, asked once: through CPUID on
// x86 (AES-NI, the SHA extensions), through the kernel's hardware capabilities on 64-bit ARM
// (the ARMv8 cryptographic extension: AESD/AESIMC, SHA1C/SHA1H..., SHA256H...). The ciphers and
// hashes that have a hardware path compile it only where the compiler can emit those
// instructions (SDF_X86_INTRINSICS, SDF_ARM_CRYPTO) and take it only when the processor says
// yes; everywhere else (s390x, 32-bit ARM, ...) they run their portable code.
//
// GCC and Clang (Linux, macOS, MinGW) enable the instructions per function, through a target
// attribute on the function that uses them, so the rest of the program still runs on a processor
// without them; MSVC allows the x86 ones anywhere.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SDF_X86_INTRINSICS 1
#define SDF_TARGET_AES __attribute__((target("aes,sse4.1")))
#define SDF_TARGET_SHA __attribute__((target("sha,sse4.1")))
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#define SDF_X86_INTRINSICS 1
#define SDF_TARGET_AES
#define SDF_TARGET_SHA
#elif defined(__aarch64__) && defined(__clang__)
#define SDF_ARM_CRYPTO 1
#define SDF_TARGET_AES __attribute__((target("aes")))
#define SDF_TARGET_SHA __attribute__((target("sha2")))
#elif defined(__aarch64__) && defined(__GNUC__)
// GCC's arm_neon.h (up to GCC 12) offers the AES and SHA intrinsics together, under "+crypto".
#define SDF_ARM_CRYPTO 1
#define SDF_TARGET_AES __attribute__((target("+crypto")))
#define SDF_TARGET_SHA __attribute__((target("+crypto")))
#endif

namespace sdf::crypto {

// x86: AESDEC and friends, with the SSE4.1 (and so SSSE3) byte shuffles the AES code uses.
// ARMv8: AESD and AESIMC.
bool cpu_has_aes_instructions();
// x86: SHA1RNDS4, SHA256RNDS2 and their message-schedule helpers, with SSE4.1.
// ARMv8: the SHA-1 and the SHA-256 instructions, both.
bool cpu_has_sha_instructions();

}  // namespace sdf::crypto
