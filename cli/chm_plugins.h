#pragma once
// CHM algorithms from plug-in libraries. A plug-in is a shared library (".so",
// compared case-sensitively) directly inside the folder the user names. It
// exports two C symbols:
//
//   extern "C" const std::int32_t tarvik_chm_plugin_abi_version;   // = kChmPluginAbiVersion
//   extern "C" void tarvik_register_chm_plugins(tarvik::chm::Registry* registry);
//
// The loader looks both symbols up and calls the registration only when the
// version equals the program's kChmPluginAbiVersion; a library without either
// symbol or with another version is reported and never called. The registration adds
// (id, factory) entries with Registry::add; an existing id is replaced in place.
//
// Plug-ins are built with the program's compiler, standard library and headers
// (the interface passes standard-library types). The program exports its own
// symbols (Registry::add among them) for the plug-in to bind to; libraries the
// plug-in needs itself are found through its RUNPATH (use $ORIGIN to keep them
// beside it). Loaded libraries stay loaded until the process ends.

#include <cstdint>
#include <string>
#include <vector>

#include "canopy/chm_registry.h"

// Defines the version symbol in a plug-in's source; use it once per library.
#define TARVIK_CHM_PLUGIN_ABI_VERSION_EXPORT                                                            \
    extern "C" __attribute__((visibility("default"))) const std::int32_t tarvik_chm_plugin_abi_version = \
        ::tarvik::chm::kChmPluginAbiVersion

namespace tarvik {

inline constexpr const char* kChmPluginRegisterSymbol = "tarvik_register_chm_plugins";
inline constexpr const char* kChmPluginAbiSymbol = "tarvik_chm_plugin_abi_version";

// Loads every ".so" regular file directly inside `folder` (in file-name order)
// and lets each one register its algorithms in `registry`. Returns the number of
// libraries whose registration ran. Appends one message per library that could
// not be loaded, lacks an export or has another ABI version, and one per
// ".so" entry whose status cannot be read (a link loop), which is skipped; an
// empty folder text or a folder that does not exist gives 0 and no message. A
// path that exists but cannot be listed raises
// std::filesystem::filesystem_error (tools refuse such a path first, with
// chm_plugin_folder_refusal), and whatever a registration throws passes through.
std::uint64_t load_chm_plugins(chm::Registry* registry, const std::string& folder,
                               std::vector<std::string>& messages);

// The refusal of a plug-in folder option whose path exists but is no folder
// (a file, a device) or cannot be looked at: "<option> names <path>, which is
// not a folder". Empty for an empty text, a folder and a path that does not
// exist.
std::string chm_plugin_folder_refusal(const std::string& option, const std::string& folder);

} // namespace tarvik
