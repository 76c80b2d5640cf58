#include "canopy/tree_attributes.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include "canopy/segmentation_text.h"
#include "runtime/atomic_file.h"

namespace tarvik {

namespace {

void append_fixed3(std::string& line, double value)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 3);
    if (result.ec == std::errc()) line.append(buffer, result.ptr);
    else line += "nan";
}

void append_value(std::string& line, float value)
{
    line += ',';
    line += format_general6(static_cast<double>(value));
}

} // namespace

const char* tree_condition_name(int code)
{
    switch (code) {
    case 0: return "Upright";
    case 1: return "Leaning";
    case 2: return "Fallen";
    case 3: return "Broken top";
    case 4: return "Snapped stem";
    case 5: return "Standing snag";
    case 6: return "Fallen snag";
    default: return "Unknown";
    }
}

std::string tree_metrics_csv_header()
{
    return "tree_id,x,y,HMAX,HMEAN,HSD,HVAR,HSKEW,HKUR,H5TH,H15TH,H20TH,H25TH,H30TH,H50TH,H70TH,H80TH,"
           "H90TH,H95TH,H99TH,CBH,CL,CRAT,CRAD,CPA,crown_diameter_major,crown_diameter_minor,CV,CSA,CDEN,"
           "CRT,CFI,CTI,CSR,condition,cbh_method,crown_geometry_method";
}

std::string tree_metrics_csv_row(const TarvikTreeAttribute& tree, double world_x, double world_y)
{
    std::string line;
    line.reserve(320);
    line += std::to_string(tree.tree_id);
    line += ',';
    append_fixed3(line, world_x);
    line += ',';
    append_fixed3(line, world_y);
    append_value(line, tree.HMAX);
    append_value(line, tree.HMEAN);
    append_value(line, tree.HSD);
    append_value(line, tree.HVAR);
    append_value(line, tree.HSKEW);
    append_value(line, tree.HKUR);
    for (const float p : tree.height_percentiles) append_value(line, p);
    append_value(line, tree.CBH);
    append_value(line, tree.CL);
    append_value(line, tree.CRAT);
    append_value(line, tree.CRAD);
    append_value(line, tree.CPA);
    append_value(line, tree.crown_diameter_major);
    append_value(line, tree.crown_diameter_minor);
    // Crown volume and surface exist only where a crown shape was built; an
    // empty cell says "not computed", where a 0 would read as a crown of no
    // volume.
    if (tree.volume_from_alpha_shape || tree.volume_from_convex_hull) {
        append_value(line, tree.CV);
        append_value(line, tree.CSA);
    } else {
        line += ",,";
    }
    append_value(line, tree.crown_point_fraction * 100.0f);
    append_value(line, tree.CRT);
    append_value(line, tree.CFI);
    append_value(line, tree.CTI);
    append_value(line, tree.CSR);
    line += ',';
    line += tree_condition_name(tree.condition);
    line += ',';
    line += std::to_string(tree.cbh_method);
    line += ',';
    line += std::to_string(tree.crown_geometry_method);
    return line;
}

std::string tree_metrics_csv_row_world(const TarvikTreeAttribute& tree, double offset_x, double offset_y,
                                       double scale)
{
    double s = std::fabs(scale);
    if (!(s > 1e-15)) s = 1.0;
    return tree_metrics_csv_row(tree, static_cast<double>(tree.x) / s + offset_x,
                                static_cast<double>(tree.y) / s + offset_y);
}

bool write_tree_metrics_csv(const std::filesystem::path& path, const std::vector<TarvikTreeAttribute>& trees,
                            double offset_x, double offset_y, double scale, std::string* error)
{
    if (path.empty()) return true;
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // Written under a temporary name and renamed into place, so that a full
    // disk or a crash never leaves a truncated table that looks complete.
    return write_output_atomically(
        path,
        [&](const std::filesystem::path& temporary, std::string* message) {
            std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
            if (!out) {
                if (message) *message = "Could not open " + temporary.string() + " for writing.";
                return false;
            }
            out << tree_metrics_csv_header() << '\n';
            for (const TarvikTreeAttribute& tree : trees)
                out << tree_metrics_csv_row_world(tree, offset_x, offset_y, scale) << '\n';
            out.flush();
            if (!out) {
                if (message) *message = "Could not write the tree metrics table " + path.string() + ".";
                return false;
            }
            out.close();
            if (out.fail()) {
                if (message) *message = "Could not write the tree metrics table " + path.string() + ".";
                return false;
            }
            return true;
        },
        error);
}

} // namespace tarvik
