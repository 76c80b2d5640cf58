/*
 * Copies a LAS/LAZ file record by record and changes the class, the height or both on the way, so
 * the points are never all in memory. Each rewrite opens the source, derives the output header
 * from the source's, passes every record from reader to writer and then closes both through the
 * shared StreamRewriteHandles. A class rewrite writes straight to the output path. The two height
 * rewrites can drop points, so they write to a temporary path, compare the point count in its
 * header with the number written and only then replace the output. The public rewrites report
 * failure as false with a message, and turn standard exceptions into the same form.
 */
#include "pointcloud/streaming_rewrite.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>

#include "pointcloud/las_output_rules.h"
#include "runtime/atomic_file.h"

namespace tarvik {

namespace {

constexpr std::uint8_t kGroundClass = 2;
constexpr std::uint8_t kUnclassifiedClass = 1;

// Reader side of the opening: the source and a copy of its header.
bool open_rewrite_source(const std::filesystem::path& source, const std::filesystem::path& output,
                         StreamRewriteHandles& handles, std::string& error) {
    // Drops whatever an earlier use left open, so the same handles can serve several rewrites in
    // turn.
    handles.close();
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths, so a link to the source is
    // caught too. When the output does not exist yet the call returns false and the rewrite goes
    // on.
    if (std::filesystem::equivalent(source, output, ec)) {
        error = "The streaming rewrite must not replace its source: " + output.string();
        return false;
    }
    handles.reader = std::make_unique<las::LasReader>();
    if (!handles.reader->open_reader(source, &handles.source_compressed)) {
        error = "Could not open source LAS/LAZ for streaming rewrite: " + source.string();
        if (!handles.reader->get_error().empty())
            error += ": " + handles.reader->get_error();
        handles.close();
        return false;
    }
    handles.source_header = handles.reader->header();
    return true;
}

// Writer side: the output's folder, then a writer that writes `write_path`
// (the output itself, or a temporary file that is moved over it later).
bool open_rewrite_output(const std::filesystem::path& output, const std::filesystem::path& write_path, bool heights,
                         StreamRewriteHandles& handles, std::string& error) {
    // Changes go into a local copy. handles.source_header must keep the source's own offsets,
    // because SourceFrame decodes the records with them.
    las::LasHeader header = handles.source_header;
    // With a z offset of 0 the stored integer is simply height / scale. The z bounds and the point
    // counts start again from zero, because the source's values describe neither the new heights
    // nor an output that may have lost points.
    if (heights) {
        header.offset_z = 0.0;
        header.min_z = 0.0;
        header.max_z = 0.0;
        header.legacy_point_count = 0;
        header.legacy_points_by_return.fill(0);
        header.extended_point_count = 0;
        header.extended_points_by_return.fill(0);
    }
    handles.writer = std::make_unique<las::LasWriter>();
    if (!handles.writer->set_header(header)) {
        error = "Could not initialize streaming LAS/LAZ writer.";
        return false;
    }
    const std::filesystem::path folder = output.parent_path();
    std::error_code ec;
    // An output named without a folder has an empty parent path and needs no directory.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        // The folder itself is tested again, because create_directories also returns false when
        // the folder was already there, for instance when another process made it in the meantime.
        if (ec || !std::filesystem::is_directory(folder, ec)) {
            error = "Could not create normalized output directory: " + folder.string();
            return false;
        }
    }
    // The finished file replaces an earlier output by rename; only a file can
    // be replaced that way, and nothing is removed before the rewrite succeeded.
    const auto status = std::filesystem::symlink_status(output, ec);
    if (std::filesystem::exists(status) && std::filesystem::is_directory(status)) {
        error = "Could not replace existing normalized output: " + output.string();
        return false;
    }
    // Refused before any point is read: a device or FIFO named as the output
    // is not replaced by the finished file.
    if (!check_output_target(output, &error))
        return false;
    // The extension handed over is the output's, not that of write_path, since a temporary name
    // need not end the same way.
    if (!handles.writer->open_writer(write_path, path_extension_lower(output))) {
        error = "Could not open streaming LAS/LAZ output: " + output.string();
        if (!handles.writer->get_error().empty())
            error += ": " + handles.writer->get_error();
        return false;
    }
    // Set last, so the flag is true only between a successful open_writer and the next finish() or
    // close().
    handles.writer_open = true;
    return true;
}

std::uint64_t count_of(const las::LasHeader& header) { return header.point_count(); }

// Opens read_path but names shown_path in its messages, so a user sees the output they asked for
// and not the temporary name. Only the header is read, so this checks the recorded count and not
// the records.
bool verify_count(const std::filesystem::path& read_path, const std::filesystem::path& shown_path,
                  std::uint64_t expected, std::string& error) {
    las::LasHeader header;
    if (!las::read_las_header_block(read_path, header, nullptr, nullptr)) {
        error = "Normalized output verification failed, could not reopen: " + shown_path.string();
        return false;
    }
    const std::uint64_t actual = count_of(header);
    if (actual == expected)
        return true;
    error = "Normalized output verification failed, point count mismatch for " + shown_path.string() +
            " expected=" + std::to_string(expected) + " actual=" + std::to_string(actual);
    return false;
}

// A height rewrite writes a temporary sibling of the output, checks it and
// only then moves it over the output.
class TemporaryOutput {
public:
    explicit TemporaryOutput(const std::filesystem::path& output)
        : output_(output), path_(temporary_output_path(output)) {}
    // Runs on each early return and on exceptions as well, so an unfinished temporary file does
    // not stay behind. The error_code overload keeps the destructor from throwing, and a file that
    // was never created is no error.
    ~TemporaryOutput() {
        if (!committed_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    const std::filesystem::path& path() const { return path_; }
    bool commit(std::string& error) {
        std::string message;
        if (!commit_output_file(path_, output_, &message)) {
            error = message.empty() ? "Could not move the output into place: " + output_.string() : message;
            return false;
        }
        // Set only after the move succeeded. After a failed commit the destructor still deletes
        // the temporary file.
        committed_ = true;
        return true;
    }

private:
    std::filesystem::path output_;
    std::filesystem::path path_;
    bool committed_ = false;
};

// Closes the height rewrite's output, checks that it holds the points written
// and only then moves it over the output.
bool finish_height_rewrite(StreamRewriteHandles& handles, TemporaryOutput& temporary,
                           const std::filesystem::path& output, std::uint64_t written, const char* finalize_message,
                           const char* empty_message, std::string& error) {
    // The order matters: the writer must be closed before the header on disk can be checked, and
    // the check must pass before an earlier output is replaced. Each failure returns before
    // commit, which leaves that earlier output in place.
    std::string reason;
    if (!handles.finish(reason)) {
        error = las::with_writer_reason(finalize_message, reason);
        return false;
    }
    // A rewrite that dropped every point counts as a failure with its own message and does not
    // replace the output with an empty file.
    if (written == 0) {
        error = empty_message;
        return false;
    }
    if (!verify_count(temporary.path(), output, written, error))
        return false;
    return temporary.commit(error);
}

// Nearest integer, halves away from zero; false when it does not fit 32 bits.
bool to_las_integer(double value, std::int32_t& out) {
    // Tested before rounding, because llround gives no defined result for NaN or for values beyond
    // long long.
    if (!std::isfinite(value) || value < -2147483648.5 || value > 2147483647.5)
        return false;
    const long long rounded = std::llround(value);
    // Still needed at the very edge: 2147483647.5 passes the first test but rounds to 2147483648,
    // one more than 32 bits hold.
    if (rounded < std::numeric_limits<std::int32_t>::min() || rounded > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(rounded);
    return true;
}

// The index counts the source's records from 0, dropped ones included.
std::string height_range_message(std::uint64_t index) {
    return "The height of point " + std::to_string(index) + " does not fit the z scale of the output.";
}

// Frame coordinates of a record: (X x scale + offset + shift) x s.
struct SourceFrame {
    const las::LasHeader& header;
    double shift_x, shift_y, shift_z, s;

    // Keeps a reference to the header, which must outlive the frame. The lower limit on s keeps a
    // scale of zero or less from reaching the division by s that turns heights back into source
    // units.
    SourceFrame(const las::LasHeader& h, const PointCloudLoadTransform& t)
        : header(h), shift_x(t.shift_x), shift_y(t.shift_y), shift_z(t.shift_z), s(std::max(t.scale, 1e-15)) {}
    // With X = 1000, scale 0.01, offset 500, shift -500 and s = 2 the result is (10 + 500 - 500) *
    // 2 = 20.
    double x(const las::LasPoint& p) const { return (p.x * header.scale_x + header.offset_x + shift_x) * s; }
    double y(const las::LasPoint& p) const { return (p.y * header.scale_y + header.offset_y + shift_y) * s; }
    double z(const las::LasPoint& p) const { return (p.z * header.scale_z + header.offset_z + shift_z) * s; }
};

double terrain_height_at(const TerrainHeightSource* terrain, const StreamNormalizationSettings& settings, double x,
                         double y) {
    // Infinity stands for "no height". It survives when no step below finds one, and callers test
    // the result with isfinite.
    double t = std::numeric_limits<double>::infinity();
    if (terrain != nullptr) {
        // A positive edge limit in the settings overrides the terrain's own; zero or a negative
        // value selects the terrain's.
        const float edge = settings.max_triangle_edge > 0.0f ? settings.max_triangle_edge : terrain->max_triangle_edge();
        t = terrain->tin_height(x, y, edge);
        if (!std::isfinite(t))
            t = terrain->has_tin() ? terrain->tin_height_extrapolated(x, y, edge)
                                   : std::numeric_limits<double>::infinity();
    }
    // Reached only when neither the triangulation nor its extrapolation gave a height. Mode 1
    // takes the nearest height, mode 2 a distance-weighted one, and any other mode leaves the
    // point without a height.
    if (!std::isfinite(t) && terrain != nullptr) {
        if (settings.edge_fallback == 1)
            t = terrain->nearest_height(x, y, settings.fallback_radius);
        else if (settings.edge_fallback == 2)
            t = terrain->idw_height(x, y, settings.fallback_k, settings.fallback_power, settings.fallback_radius,
                                    settings.fallback_min_neighbors);
    }
    return t;
}

} // namespace

// Gives callers the same lookup that stream_rewrite_normalized applies to each point. x and y are
// frame coordinates, already shifted and scaled, and a result that is not finite marks a point
// which that rewrite would drop.
double stream_terrain_height(const TerrainHeightSource* terrain, const StreamNormalizationSettings& settings, double x,
                             double y) {
    return terrain_height_at(terrain, settings, x, y);
}

// Can be called repeatedly, because each pointer is reset once it is handled. finish() comes
// through here after close_writer, so discard() must leave the file of a successfully closed
// writer alone. The copied source header is not touched.
void StreamRewriteHandles::close() {
    if (writer) {
        // A writer still open here did not finish: drop its file.
        writer->discard();
        writer.reset();
    }
    writer_open = false;
    if (reader) {
        reader->close_reader();
        reader.reset();
    }
}

bool StreamRewriteHandles::finish(std::string& reason) {
    reason.clear();
    bool finished = false;
    if (!writer) {
        reason = "The output writer is not open.";
    } else {
        writer_open = false;
        finished = writer->close_writer();
        // The reason is fetched now because close() below destroys the writer that holds it.
        if (!finished)
            reason = writer->get_error();
    }
    close();
    return finished;
}

// Records of the extended type carry the class in two fields, and both are set so that they agree.
// Mask 0 means "not ground" and only takes ground away: a record of class 2 becomes 1, while one
// of class 5 stays 5.
void apply_ground_mask_class(las::LasPoint& point, std::uint8_t mask, std::uint8_t noise_class) {
    const bool extended = point.extended_point_type != 0;
    // Tested first, because the next test takes every other nonzero byte as ground.
    if (mask == kRewriteNoiseByte) {
        point.classification = noise_class;
        if (extended)
            point.extended_classification = noise_class;
        return;
    }
    if (mask != 0) {
        point.classification = kGroundClass;
        if (extended)
            point.extended_classification = kGroundClass;
        return;
    }
    // An extended record is judged by its extended field.
    const std::uint8_t current = extended ? point.extended_classification : point.classification;
    if (current == kGroundClass) {
        point.classification = kUnclassifiedClass;
        if (extended)
            point.extended_classification = kUnclassifiedClass;
    }
}

// Leaves reader and writer open for the caller, who passes the points on and then calls finish(),
// or close() to give the output up. `heights` changes only the header here, not the points. After
// a failure nothing stays open.
bool stream_rewrite_open(const std::filesystem::path& source, const std::filesystem::path& output, bool heights,
                         StreamRewriteHandles& handles, std::string& error) {
    error.clear();
    try {
        if (!open_rewrite_source(source, output, handles, error))
            return false;
        // The output is also the write path: this route has no temporary file, so points go
        // directly into the named file.
        if (!open_rewrite_output(output, output, heights, handles, error)) {
            handles.close();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        handles.close();
        error = std::string("Could not open streaming LAS/LAZ output: ") + e.what();
        return false;
    }
}

// Meant for after finish(), since the header holds its final count only once the writer has
// closed.
bool verify_rewritten_point_count(const std::filesystem::path& output, std::uint64_t expected, std::string& error) {
    error.clear();
    return verify_count(output, output, expected, error);
}

bool stream_rewrite_classification(const std::filesystem::path& source, const std::filesystem::path& output,
                                   const std::vector<std::uint8_t>& ground_mask, std::string& error,
                                   std::uint8_t noise_class) {
    error.clear();
    StreamRewriteHandles handles;
    try {
        if (!open_rewrite_source(source, output, handles, error))
            return false;
        const std::uint64_t count = count_of(handles.source_header);
        // The mask has one byte per source record in file order. A wrong size is refused before
        // the writer opens, so an earlier output is not touched.
        if (ground_mask.size() != count) {
            error = "Streaming classification mask does not match source point count.";
            return false;
        }
        if (!open_rewrite_output(output, output, false, handles, error))
            return false;
        las::LasReader& reader = *handles.reader;
        las::LasWriter& writer = *handles.writer;
        for (std::uint64_t j = 0; j < count; ++j) {
            if (!reader.read_point()) {
                error = "Read error during streaming classified output.";
                return false;
            }
            // The record goes to the writer first and the class is then changed there, since
            // set_point would overwrite a change made earlier.
            writer.set_point(reader.point());
            apply_ground_mask_class(writer.point(), ground_mask[j], noise_class);
            if (!writer.write_point() || !writer.update_inventory()) {
                error = las::with_writer_error("Write error during streaming classified output", writer);
                return false;
            }
        }
        std::string reason;
        if (!handles.finish(reason)) {
            error = las::with_writer_reason("Could not finalize streaming classified output", reason);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        handles.close();
        error = std::string("Write error during streaming classified output: ") + e.what();
        return false;
    }
}

// Any scale that is not above zero gives 0.001, so the divisions by this step never divide by
// zero.
double stored_height_step(double scale_z) { return scale_z > 0.0 ? scale_z : 0.001; }

double stored_height(double height, double step) { return static_cast<double>(std::llround(height / step)) * step; }

bool stream_rewrite_normalized(const std::filesystem::path& source, const std::filesystem::path& output,
                               const PointCloudLoadTransform& transform,
                               const std::shared_ptr<const TerrainHeightSource>& terrain,
                               const std::vector<std::uint8_t>& ground_mask,
                               const StreamNormalizationSettings& settings, std::string& error,
                               std::uint8_t noise_class, const StreamRewriteWatch* watch) {
    error.clear();
    StreamRewriteHandles handles;
    try {
        if (!open_rewrite_source(source, output, handles, error))
            return false;
        const std::uint64_t count = count_of(handles.source_header);
        if (ground_mask.size() != count) {
            error = "Streaming normalization mask does not match source point count.";
            return false;
        }
        // Created before the writer opens, so from here on every way out except a successful
        // commit removes the temporary file.
        TemporaryOutput temporary(output);
        if (!open_rewrite_output(output, temporary.path(), true, handles, error))
            return false;

        const las::LasHeader& header = handles.source_header;
        const SourceFrame frame(header, transform);
        const double q = stored_height_step(header.scale_z);
        // Only the size of the tolerance counts; a negative setting works like its positive value.
        const double tolerance = std::fabs(static_cast<double>(settings.tiny_tolerance));
        las::LasReader& reader = *handles.reader;
        las::LasWriter& writer = *handles.writer;
        std::uint64_t written = 0;
        // Every 2 % of the points (and at least every 65536) the watch hears
        // the percent and is asked for a stop.
        const bool watched = watch != nullptr && (watch->progress || watch->stop);
        // For 1,000,000 points this is 20,000. For 10,000,000 the share of 200,000 is cut to
        // 65,536, and for 30 points the quotient 0 is raised to 1 so that next_watch still
        // advances.
        const std::uint64_t every = std::clamp<std::uint64_t>(count / 50, 1, 65536);
        std::uint64_t next_watch = 0;
        for (std::uint64_t j = 0; j < count; ++j) {
            if (watched && j == next_watch) {
                next_watch += every;
                // Stopping is asked before progress is reported, so a cancelled run sends no
                // further percentage.
                if (watch->stop && watch->stop()) {
                    handles.close();
                    error = kStreamRewriteStopped;
                    return false;
                }
                // j stays below count, so the loop reports at most 99; the 100 is sent after the
                // output is in place.
                if (watch->progress)
                    watch->progress(static_cast<int>(j * 100 / count));
            }
            if (!reader.read_point()) {
                error = "Read error during streaming normalized output.";
                return false;
            }
            const las::LasPoint& p = reader.point();
            const double x = frame.x(p);
            const double y = frame.y(p);
            const double t = terrain_height_at(terrain.get(), settings, x, y);
            // A point without terrain is left out of the output. The mask is indexed by j and not
            // by `written`, so the points after it still get their own bytes.
            if (!std::isfinite(t))
                continue;
            // z and t are both in the scaled frame, and dividing by s returns the difference to
            // source units. A source z of 105 with shift -100 and s = 2 gives 10; over a terrain
            // height of 6 that leaves h = 2.
            double h = (frame.z(p) - t) / frame.s;
            // With a tolerance of 0.05 and only the tiny clamp on, -0.03 becomes 0 and -0.2 stays
            // negative. Clamping all negatives ignores the tolerance.
            if (h < 0.0 && (settings.clamp_all_negative || (settings.clamp_tiny_negative && h >= -tolerance)))
                h = 0.0;
            writer.set_point(p);
            // Writes directly into the writer's record, so it must follow set_point, which brings
            // the source's z. A height of 2.347 with q = 0.01 is stored as 235. A height that does
            // not fit ends the whole rewrite instead of being cut off.
            if (!to_las_integer(h / q, writer.point().z)) {
                error = height_range_message(j);
                return false;
            }
            apply_ground_mask_class(writer.point(), ground_mask[j], noise_class);
            if (!writer.write_point() || !writer.update_inventory()) {
                error = las::with_writer_error("Write error during streaming normalized output", writer);
                return false;
            }
            ++written;
        }
        // The last chance to stop: once the finishing step below begins, the watch is not asked
        // again.
        if (watched && watch->stop && watch->stop()) {
            handles.close();
            error = kStreamRewriteStopped;
            return false;
        }
        if (!finish_height_rewrite(handles, temporary, output, written,
                                   "Could not finalize streaming normalized output",
                                   "No points had valid buffered terrain support.", error))
            return false;
        if (watched && watch->progress)
            watch->progress(100);
        return true;
    } catch (const std::exception& e) {
        handles.close();
        error = std::string("Write error during streaming normalized output: ") + e.what();
        return false;
    }
}

// Works like stream_rewrite_normalized but takes the terrain from a grid. It has no mask, no
// clamping and no watch, so classes are copied unchanged and negative heights are kept.
bool stream_rewrite_normalized_raster(const std::filesystem::path& source, const std::filesystem::path& output,
                                      const PointCloudLoadTransform& transform, const ReferenceHeightGrid& dtm,
                                      std::string& error) {
    error.clear();
    StreamRewriteHandles handles;
    try {
        if (dtm.empty()) {
            error = "Reference DTM is empty.";
            return false;
        }
        if (!open_rewrite_source(source, output, handles, error))
            return false;
        TemporaryOutput temporary(output);
        if (!open_rewrite_output(output, temporary.path(), true, handles, error))
            return false;

        const las::LasHeader& header = handles.source_header;
        const SourceFrame frame(header, transform);
        const double q = stored_height_step(header.scale_z);
        const std::uint64_t count = count_of(header);
        las::LasReader& reader = *handles.reader;
        las::LasWriter& writer = *handles.writer;
        std::uint64_t written = 0;
        for (std::uint64_t j = 0; j < count; ++j) {
            if (!reader.read_point()) {
                error = "Read error during streaming raster normalization.";
                return false;
            }
            const las::LasPoint& p = reader.point();
            bool valid = false;
            // The grid is sampled at frame coordinates, so it must lie in the same shifted and
            // scaled frame as the points. Points outside its valid cells are dropped.
            const double sample = dtm.sample_bilinear(frame.x(p), frame.y(p), valid);
            if (!valid || !std::isfinite(sample))
                continue;
            writer.set_point(p);
            // A frame z of 14 over a sample of 8 with s = 2 is a height of 3, stored as 300 when q
            // is 0.01.
            if (!to_las_integer(((frame.z(p) - sample) / frame.s) / q, writer.point().z)) {
                error = height_range_message(j);
                return false;
            }
            if (!writer.write_point() || !writer.update_inventory()) {
                error = las::with_writer_error("Write error during streaming raster normalization", writer);
                return false;
            }
            ++written;
        }
        return finish_height_rewrite(handles, temporary, output, written,
                                     "Could not finalize streaming raster-normalized output",
                                     "No points overlapped valid reference-DTM support.", error);
    } catch (const std::exception& e) {
        handles.close();
        error = std::string("Write error during streaming raster normalization: ") + e.what();
        return false;
    }
}

} // namespace tarvik
