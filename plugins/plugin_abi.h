#pragma once
// The entry points a plug-in library exports, under these unmangled names.
// Every text that crosses is UTF-8 and NUL-terminated; metadata texts belong
// to the plug-in, which keeps them alive while it is loaded.
//
// Processing plug-ins (interface 2) exchange JSON and ordinary files only:
//   extern "C" const char* tarvik_processing_plugin_metadata_v2();
//   extern "C" bool tarvik_processing_plugin_run_v2(const char* request, char* response,
//                                                   std::uint64_t responseSize);
// The response buffer arrives zero-filled; the plug-in writes the response
// JSON (and returns true) or an error text (and returns false) into it.
//
// Tree-segmentation plug-ins (interface 1) work on the program's own records
// and must be built with the same compiler, standard library and headers:
//   extern "C" const char* tarvik_tree_plugin_metadata_v1();
//   extern "C" bool tarvik_tree_plugin_run_v1(const std::vector<tarvik::Point>* points,
//       const tarvik::DTMGrid* terrain, bool heightsNormalized, const void* parameters,
//       tarvik::TreeDetectionOutput* output, char* error, std::uint64_t errorSize);

#include <cstdint>

namespace tarvik {

inline constexpr const char* kProcessingPluginMetadataSymbol = "tarvik_processing_plugin_metadata_v2";
inline constexpr const char* kProcessingPluginRunSymbol = "tarvik_processing_plugin_run_v2";
inline constexpr const char* kTreePluginMetadataSymbol = "tarvik_tree_plugin_metadata_v1";
inline constexpr const char* kTreePluginRunSymbol = "tarvik_tree_plugin_run_v1";

inline constexpr std::uint64_t kProcessingPluginResponseBytes = 1'048'576;
inline constexpr std::uint64_t kTreePluginErrorBytes = 2'048;

using ProcessingPluginMetadataFn = const char* (*)();
using ProcessingPluginRunFn = bool (*)(const char* request, char* response, std::uint64_t responseSize);
using TreePluginMetadataFn = const char* (*)();

} // namespace tarvik
