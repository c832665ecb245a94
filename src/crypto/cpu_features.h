#pragma once

// Which optional x86 instructions the processor executes, asked once through CPUID. The ciphers
// and hashes that have a hardware path compile it only where the compiler can emit those
// instructions (SDF_X86_INTRINSICS) and take it only when the processor says yes; everywhere
// else they run their portable code.
//
// GCC and Clang (Linux, macOS, MinGW) enable the instructions per function, through a target
// attribute on the function that uses them; MSVC allows them anywhere.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SDF_X86_INTRINSICS 1
#define SDF_TARGET_AES __attribute__((target("aes,sse4.1")))
#define SDF_TARGET_SHA __attribute__((target("sha,sse4.1")))
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#define SDF_X86_INTRINSICS 1
#define SDF_TARGET_AES
#define SDF_TARGET_SHA
#endif

namespace sdf::crypto {

// AESDEC and friends, with the SSE4.1 (and so SSSE3) byte shuffles the AES code uses.
bool cpu_has_aes_instructions();
// SHA1RNDS4, SHA256RNDS2 and their message-schedule helpers, with SSE4.1.
bool cpu_has_sha_instructions();

}  // namespace sdf::crypto
