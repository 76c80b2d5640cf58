#pragma once
// The hash that names cached results: equal hashes of two signature texts mean
// that nothing relevant to the cached result changed. Workflow checkpoints,
// Catalog stage files and tile reuse all compare these 16-digit texts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

// The standard 64-bit FNV-1a offset basis.
inline constexpr std::uint64_t kFnv1a64Basis = 0xcbf29ce484222325ull;

// 64-bit FNV-1a over raw bytes, from the standard basis unless one is given.
std::uint64_t fnv1a64(const void* data, std::size_t size, std::uint64_t basis = kFnv1a64Basis);
inline std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64(bytes.data(), bytes.size()); }

// 64-bit FNV-1a over the bytes of the text, from a basis of its own so that the
// keys do not collide with plain FNV-1a hashes kept elsewhere.
std::uint64_t signature_hash(std::string_view text);

// signature_hash as 16 lowercase hexadecimal digits, zero-padded.
std::string signature_hash_hex(std::string_view text);

// The start of a cache file's name for a source: the FNV-1a hash of its
// absolute, normalised path as 16 hexadecimal digits and "_", so that files of
// the same name from two folders keep apart in one cache folder.
std::string source_cache_prefix(const std::filesystem::path& source);

} // namespace tarvik
