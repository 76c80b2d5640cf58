/*
 * Turns texts and paths into 64-bit FNV-1a keys for naming cached results. Signature texts and
 * source paths start from different bases; changing a basis or the prime changes the keys, so
 * results stored under old names would no longer match.
 */
#include "runtime/signature_hash.h"

#include <cstdio>

namespace tarvik {

namespace {
constexpr std::uint64_t kSignatureBasis = 0x14650fb0739d0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
} // namespace

std::uint64_t fnv1a64(const void* data, std::size_t size, std::uint64_t basis)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t hash = basis;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= kFnvPrime;
    }
    return hash;
}

std::uint64_t signature_hash(std::string_view text)
{
    return fnv1a64(text.data(), text.size(), kSignatureBasis);
}

std::string signature_hash_hex(std::string_view text)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uint64_t hash = signature_hash(text);
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        // Filled from the right, lowest four bits first; a hash of 0x2f gives fourteen zeros, then
        // "2f".
        out[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
        hash >>= 4;
    }
    return out;
}

std::string source_cache_prefix(const std::filesystem::path& source)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(source, ec);
    if (ec)
        absolute = source;
    // Needs 18 bytes: 16 digits, the underscore and the closing null.
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016llx_",
                  static_cast<unsigned long long>(fnv1a64(absolute.lexically_normal().native())));
    return hex;
}

} // namespace tarvik
