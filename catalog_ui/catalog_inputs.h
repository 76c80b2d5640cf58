#pragma once
// The Catalog panel's input and workspace controls: which registered source
// files take part in the next TarvikFlow or Catalog run, the folder picker of
// the output workspace, and the stop request of a running Catalog.

#include <QString>

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tarvik {

class TarvikMainWindow;

// The per-source selection held to the source count: kept bits stay, new
// sources take part until they are unticked.
std::vector<bool> tarvikSizedInputSelection(std::vector<bool> bits, std::size_t sourceCount);

// The sources taking part in the next run, in source order: the processing
// selection when it has one flag per source, else every source.
std::vector<std::filesystem::path> tarvikSelectedSourcePaths(const TarvikMainWindow& window);

// "Select Input Files...": the checklist of the registered sources. OK
// discards the plan's tiles (the next run plans again), stores the ticks and
// logs how many files take part.
void tarvikShowInputFileSelection(TarvikMainWindow& window);

// "Browse..." of the Workspace field: asks for a folder; a chosen folder
// replaces the field's text.
void tarvikSelectCatalogWorkspace(TarvikMainWindow& window);
// The answer of that picker: a non-empty folder becomes the field's text.
void tarvikApplyCatalogWorkspace(TarvikMainWindow& window, const QString& folder);

// Sets the Catalog stop request; the run and the .lax preparation poll it.
void tarvikRequestCatalogStop(TarvikMainWindow& window);

// Registers "showInputFileSelection", "selectCatalogWorkspace" and
// "requestCatalogStop" with the window.
void tarvikInstallCatalogInputs(TarvikMainWindow& window);

} // namespace tarvik
