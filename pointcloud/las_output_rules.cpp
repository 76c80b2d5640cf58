#include "pointcloud/las_output_rules.h"

#include <fstream>

#include "pointcloud/las/las_messages.h"
#include "runtime/platform.h"

namespace tarvik {

std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

int las_extension_kind(const std::filesystem::path& path) {
    const std::string ext = lower_extension(path);
    if (ext == ".las")
        return 1;
    if (ext == ".laz")
        return 2;
    return 0;
}

bool las_output_compressed(const std::filesystem::path& path, std::string& error) {
    switch (las_extension_kind(path)) {
    case 2:
        return true;
    case 1:
        return false;
    default:
        error = "Output must use the .las extension for uncompressed LAS or .laz for compressed LAZ.";
        return false;
    }
}

std::filesystem::path default_las_output_path(const std::filesystem::path& input, const std::string& suffix) {
    std::string ext = lower_extension(input);
    if (ext != ".las" && ext != ".laz")
        ext = ".laz";
    return input.parent_path() / (input.stem().string() + suffix + ext);
}

bool check_las_signature(const std::filesystem::path& path, std::string& error) {
    // A FIFO would block the open below until something writes into it.
    if (!check_regular_input(path, &error))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "The input file could not be opened.";
        return false;
    }
    char magic[4] = {};
    in.read(magic, 4);
    if (in.gcount() != 4 || magic[0] != 'L' || magic[1] != 'A' || magic[2] != 'S' || magic[3] != 'F') {
        error = "The file does not contain a valid LAS/LAZ header signature (LASF).";
        return false;
    }
    return true;
}

bool is_laz_path(const std::filesystem::path& path) { return lower_extension(path) == ".laz"; }

bool path_extension_lower(const std::filesystem::path& path) { return is_laz_path(path); }

bool exact_laz_extension(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".laz" || ext == ".LAZ";
}

bool LasWriterHandles::open_source(const std::filesystem::path& source, bool* compressed, std::string& error) {
    close();
    reader = std::make_unique<las::LasReader>();
    if (!reader->open_reader(source, compressed)) {
        error = las::kMsgCouldNotOpenFile;
        return false;
    }
    writer = std::make_unique<las::LasWriter>();
    return true;
}

bool LasWriterHandles::close() {
    bool ok = true;
    if (writer) {
        if (writer_open)
            ok = writer->close_writer();
        writer.reset();
        writer_open = false;
    }
    if (reader) {
        reader->close_reader();
        reader.reset();
    }
    return ok;
}

void LasWriterHandles::discard() {
    if (writer) {
        writer->discard();
        writer.reset();
        writer_open = false;
    }
    if (reader) {
        reader->close_reader();
        reader.reset();
    }
}

} // namespace tarvik
