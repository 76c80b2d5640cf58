// The output folder's record of a run: its parameter set and products, and
// the removal of what a run with other parameters left there.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace {

// The products a run writes, relative to the output folder, the manifest
// included.
std::vector<fs::path> catalog_run_outputs(const CatalogPipelineRun& run)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    std::vector<fs::path> outputs;
    for (std::size_t tile = 0; tile < run.inputs.size(); ++tile)
        for (fs::path& output : catalog_tile_outputs(o, run.inputs[tile], tile))
            outputs.push_back(std::move(output));
    if ((o.products == "dtm" || o.products == "terrain") && !o.input_heights_above_ground)
        outputs.push_back(catalog_merged_dtm_path(o));
    outputs.push_back(o.output_dir / kCatalogManifestName);
    for (fs::path& output : outputs)
        output = output.lexically_relative(o.output_dir);
    return outputs;
}

// A product named by the record: a plain path inside the output folder. The
// record is a file anyone could edit; it never leads a removal elsewhere.
bool inside_output_folder(const fs::path& relative)
{
    if (relative.empty() || relative.is_absolute() || relative.has_root_name())
        return false;
    for (const fs::path& part : relative)
        if (part == ".." || part == ".")
            return false;
    return true;
}

} // namespace

namespace pipeline_detail {

bool claim_catalog_output_folder(CatalogPipelineRun& run, std::string& error)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    fs::create_directories(o.output_dir);
    if (!run.output_lock.acquire(o.output_dir, kCatalogLockName, error))
        return false;
    const std::uint64_t signature = catalog_run_signature(o);
    const fs::path record_path = o.output_dir / kCatalogRunRecordName;
    std::error_code ec;
    if (fs::exists(record_path, ec)) {
        if (!check_regular_input(record_path, &error))
            return false;
        std::ifstream in(record_path, std::ios::binary);
        std::string line;
        std::uint64_t previous = 0;
        bool have_signature = false;
        std::vector<fs::path> previous_outputs;
        while (std::getline(in, line)) {
            if (line.rfind("signature=", 0) == 0) {
                const std::string value = line.substr(10);
                const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), previous);
                have_signature = failure == std::errc() && end == value.data() + value.size();
            } else if (line.rfind("output=", 0) == 0) {
                previous_outputs.emplace_back(line.substr(7));
            }
        }
        if (!have_signature || previous != signature) {
            // A tile product this run writes from a stage it shares with the
            // earlier run (say, the normalised cloud when only the CHM
            // changed) stays: the run keeps it as it is.
            std::map<fs::path, std::uint64_t> tile_of;
            for (std::uint64_t tile = 0; tile < run.inputs.size(); ++tile)
                for (const fs::path& output : catalog_tile_outputs(o, run.inputs[tile], tile))
                    tile_of.emplace(output.lexically_relative(o.output_dir), tile);
            std::size_t removed = 0;
            for (const fs::path& relative : previous_outputs) {
                if (!inside_output_folder(relative))
                    continue;
                const fs::path product = o.output_dir / relative;
                const auto shared = tile_of.find(relative);
                if (shared != tile_of.end() && catalog_tile_product_current(run, shared->second, product))
                    continue;
                if (fs::symlink_status(product, ec).type() != fs::file_type::regular)
                    continue;
                if (!fs::remove(product, ec)) {
                    error = "Could not remove " + product.string() +
                            ", a product of an earlier run with other parameters: " + ec.message();
                    return false;
                }
                ++removed;
            }
            if (removed > 0)
                run.report("Removed " + std::to_string(removed) +
                           " products of an earlier run in this folder made with other parameters\n");
        }
    }
    std::string record = "signature=" + std::to_string(signature) + "\n";
    for (const fs::path& relative : catalog_run_outputs(run))
        record += "output=" + relative.generic_string() + "\n";
    // The same record of the same run is left as it is.
    if (fs::file_size(record_path, ec) == record.size() && !ec) {
        std::ifstream held_in(record_path, std::ios::binary);
        std::string held(record.size(), '\0');
        if (held_in.read(held.data(), static_cast<std::streamsize>(held.size())) && held == record)
            return true;
    }
    return write_file_atomically(record_path, record, &error);
}

} // namespace pipeline_detail

} // namespace tarvik
