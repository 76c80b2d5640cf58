#include "runtime/signature_hash.h"

namespace tarvik {

namespace {
constexpr std::uint64_t kSignatureBasis = 0x14650fb0739d0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
} // namespace

std::uint64_t signature_hash(std::string_view text)
{
    std::uint64_t hash = kSignatureBasis;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

std::string signature_hash_hex(std::string_view text)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uint64_t hash = signature_hash(text);
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
        hash >>= 4;
    }
    return out;
}

} // namespace tarvik
