#pragma once
// The hash that names cached results: equal hashes of two signature texts mean
// that nothing relevant to the cached result changed. Workflow checkpoints,
// Catalog stage files and tile reuse all compare these 16-digit texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

// 64-bit FNV-1a over the bytes of the text, from a basis of its own so that the
// keys do not collide with plain FNV-1a hashes kept elsewhere.
std::uint64_t signature_hash(std::string_view text);

// signature_hash as 16 lowercase hexadecimal digits, zero-padded.
std::string signature_hash_hex(std::string_view text);

} // namespace tarvik
