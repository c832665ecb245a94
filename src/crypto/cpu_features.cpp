#include "crypto/cpu_features.h"

#include <cstdint>

#ifdef SDF_X86_INTRINSICS
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

#if defined(SDF_ARM_CRYPTO) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace sdf::crypto {

namespace {

#ifdef SDF_X86_INTRINSICS
// CPUID leaf 1 reports instruction set extensions in ECX: bit 19 SSE4.1, bit 25 AES. Leaf 7,
// sub-leaf 0, reports more in EBX: bit 29 SHA.
constexpr std::uint32_t kFeatureLeaf = 1;
constexpr std::uint32_t kExtendedFeatureLeaf = 7;
constexpr std::uint32_t kEcxSse41 = 1u << 19;
constexpr std::uint32_t kEcxAes = 1u << 25;
constexpr std::uint32_t kEbxSha = 1u << 29;

struct CpuidRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Zeros when the leaf is beyond what the processor reports.
CpuidRegisters cpuid(std::uint32_t leaf) {
    CpuidRegisters out;
#if defined(_MSC_VER) && !defined(__clang__)
    int highest[4] = {};
    __cpuid(highest, 0);
    if (static_cast<std::uint32_t>(highest[0]) < leaf) {
        return out;
    }
    int registers[4] = {};
    __cpuidex(registers, static_cast<int>(leaf), 0);
    out = {static_cast<std::uint32_t>(registers[0]), static_cast<std::uint32_t>(registers[1]),
           static_cast<std::uint32_t>(registers[2]), static_cast<std::uint32_t>(registers[3])};
#else
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(leaf, 0, &eax, &ebx, &ecx, &edx) != 0) {
        out = {eax, ebx, ecx, edx};
    }
#endif
    return out;
}

bool detect_aes() {
    const std::uint32_t ecx = cpuid(kFeatureLeaf).ecx;
    return (ecx & kEcxAes) != 0 && (ecx & kEcxSse41) != 0;
}

bool detect_sha() {
    return (cpuid(kFeatureLeaf).ecx & kEcxSse41) != 0 &&
           (cpuid(kExtendedFeatureLeaf).ebx & kEbxSha) != 0;
}
#elif defined(SDF_ARM_CRYPTO) && defined(__linux__)
// The kernel reports the processor's optional features in the AT_HWCAP word of the auxiliary
// vector; the C library's <sys/auxv.h> names its bits.
bool detect_aes() {
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
}

bool detect_sha() {
    const unsigned long hwcap = getauxval(AT_HWCAP);
    return (hwcap & HWCAP_SHA1) != 0 && (hwcap & HWCAP_SHA2) != 0;
}
#elif defined(SDF_ARM_CRYPTO) && defined(__APPLE__)
// Every 64-bit ARM processor that runs macOS has the AES, SHA-1 and SHA-256 instructions.
bool detect_aes() {
    return true;
}

bool detect_sha() {
    return true;
}
#else
bool detect_aes() {
    return false;
}

bool detect_sha() {
    return false;
}
#endif

}  // namespace

bool cpu_has_aes_instructions() {
    static const bool available = detect_aes();
    return available;
}

bool cpu_has_sha_instructions() {
    static const bool available = detect_sha();
    return available;
}

}  // namespace sdf::crypto
