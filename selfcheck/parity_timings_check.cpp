/*
 * Runs the terrain, height, canopy, tree and crown volume engines on an opened cloud, then the
 * canopy, tree and crown steps on a generated forest with known trees. Results flow from step to
 * step: the ground mask feeds the terrain and the heights, the height cloud feeds the canopy
 * grids, and one of those grids feeds the tree segmentation whose crowns are measured. Engine
 * outputs go to raw 32-bit and CSV files for comparison elsewhere, while one ParityLines object
 * gathers the timings. No value is judged here: the check succeeds when the cloud opened and the
 * timings file was last written without error.
 */
#include "selfcheck/parity_timings_check.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "canopy/chm_engine.h"
#include "canopy/tree_ams3d.h"
#include "canopy/tree_dalponte2016.h"
#include "geometry/crown_alpha_shape.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_waits.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/ground_processor.h"
#include "terrain/height_normalization.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// The run's lines, rewritten into "parity_timings.txt" after every line.
class ParityLines {
public:
    explicit ParityLines(QString folder) : folder_(std::move(folder)) {}
    void add(const QString& line)
    {
        lines_ << line;
        // The file is written whole each time, so a run that stops early leaves the lines it had
        // reached. `written_` keeps the outcome of the latest rewrite only: a later success
        // contains the earlier lines too and so makes up for a failed one.
        written_ = writeText(QStringLiteral("parity_timings.txt"), lines_.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    }
    bool writeText(const QString& name, const QString& text) const
    {
        const QString path = QDir(folder_).filePath(name);
        std::string error;
        if (write_file_atomically(tarvikFsPath(path), text.toStdString(), &error))
            return true;
        write_log_line("ERROR", "The parity run could not write " + path.toStdString() + ": " + error);
        return false;
    }
    // Dumps the values without header or count, so a reader gets the number from the file size: 10
    // values make 40 bytes. Floats and 32-bit integers both fit; the file extension chosen by the
    // caller tells them apart.
    template <class T>
    void writeRaw32(const QString& name, const std::vector<T>& values) const
    {
        static_assert(sizeof(T) == 4);
        // Little-endian on every platform this program builds for.
        std::string bytes(values.size() * 4, '\0');
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!values.empty())
            std::memcpy(bytes.data(), values.data(), bytes.size());
        std::string error;
        write_file_atomically(tarvikFsPath(QDir(folder_).filePath(name)), bytes, &error);
    }
    void writeTrees(const QString& name, const std::vector<TarvikTreeAttribute>& trees) const
    {
        QString text = QStringLiteral("id,x,y,height,crown_area\n");
        for (const TarvikTreeAttribute& t : trees)
            text += QStringLiteral("%1,%2,%3,%4,%5\n")
                        .arg(t.tree_id)
                        .arg(fixed(t.x), fixed(t.y), fixed(t.HMAX), fixed(t.CPA));
        writeText(name, text);
    }
    static QString fixed(double v, int decimals = 3) { return QString::number(v, 'f', decimals); }
    bool written() const { return written_; }

private:
    QString folder_;
    QStringList lines_;
    bool written_ = true;
};

// Callers read the clock before they write their files, so disk time stays out of the figure.
// 1234567890 ns gives "1.235".
QString seconds(const QElapsedTimer& clock) { return ParityLines::fixed(static_cast<double>(clock.nsecsElapsed()) / 1e9); }

// A grid dumped cell by cell: its value where valid, NaN elsewhere.
template <class Grid>
std::vector<float> gridCells(const Grid& grid)
{
    // Negative dimensions count as zero. The output has cols x rows cells even when the value or
    // validity array is shorter: a 3 x 2 grid gives 6 floats, and cells without data stay NaN.
    const std::size_t cells = static_cast<std::size_t>(std::max(grid.cols, 0)) * static_cast<std::size_t>(std::max(grid.rows, 0));
    std::vector<float> out(cells, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < cells && i < grid.values.size(); ++i)
        if (i < grid.valid.size() && grid.valid[i])
            out[i] = grid.values[i];
    return out;
}

std::vector<std::uint32_t> unsignedLabels(const std::vector<std::int32_t>& labels)
{
    // The conversion keeps the bit pattern, so a label of -1 is written as 4294967295 and reads
    // back as -1 when taken as signed.
    return {labels.begin(), labels.end()};
}

QString alphaRow(std::uint64_t id, const std::vector<CrownPoint>& crown)
{
    // Gives one CSV row whose columns must match the header the two callers put in front: id,
    // points, volume, valid, alpha, triangles. The mesh has three entries per triangle, so 36
    // entries are written as 12.
    const CrownAlphaShapeResult shape = crown_alpha_shape(crown, 0.75, crown.size(), true, {});
    return QStringLiteral("%1,%2,%3,%4,%5,%6\n")
        .arg(static_cast<qulonglong>(id))
        .arg(static_cast<qulonglong>(crown.size()))
        .arg(ParityLines::fixed(shape.volume, 4))
        .arg(shape.valid ? 1 : 0)
        .arg(shape.computed ? 1 : 0)
        .arg(static_cast<qulonglong>(shape.mesh.size() / 3));
}

HeightGrid runChm(ParityLines& out, const std::vector<Point>& cloud, int method, const QString& name)
{
    ChmParams params;
    // The number and the id name the same method and are both derived from `method`, so they
    // cannot disagree.
    params.method = method;
    params.method_id = chm_method_id(method);
    params.resolution = 0.5f;
    QElapsedTimer clock;
    clock.start();
    HeightGrid grid;
    // A failing engine is logged and leaves the grid as constructed. The dump and the timing line
    // are still written, so the set of files stays the same and the run goes on.
    try {
        grid = run_chm(cloud, true, params, {});
    } catch (const std::exception& error) {
        write_log_line("WARN", std::string("Parity run: ") + name.toStdString() + ": " + error.what());
    }
    const QString time = seconds(clock);
    out.writeRaw32(name + QStringLiteral(".f32"), gridCells(grid));
    out.add(QStringLiteral("%1 seconds %2 grid %3 x %4").arg(name, time).arg(grid.cols).arg(grid.rows));
    return grid;
}

// The engines report failure by exceptions; the run writes what it got.
template <class F>
TreeDetectionOutput segmented(const char* what, F&& run)
{
    // Returns a default output when the engine throws, so the callers write their label and tree
    // files without a special case. The callers' clocks run around this call, so a failed attempt
    // is timed as well.
    try {
        return run();
    } catch (const std::exception& error) {
        write_log_line("WARN", std::string("Parity run: ") + what + ": " + error.what());
        return {};
    }
}

// Runs the two tree engines on the generated forest and measures the crowns by their true owners,
// not by the labels the engines found. Tree ids start at 1 in the truth table, matching the owner
// values, where 0 is ground.
void syntheticStage(ParityLines& out)
{
    const SyntheticForest forest = tarvikParitySyntheticForest();
    QString truth = QStringLiteral("id,x,y,height,crown_radius\n");
    for (std::size_t i = 0; i < forest.trees.size(); ++i) {
        const SyntheticTree& t = forest.trees[i];
        truth += QStringLiteral("%1,%2,%3,%4,%5\n")
                     .arg(i + 1)
                     .arg(ParityLines::fixed(t.x), ParityLines::fixed(t.y), ParityLines::fixed(t.h),
                          ParityLines::fixed(t.r));
    }
    out.writeText(QStringLiteral("synthetic_truth.csv"), truth);
    out.writeRaw32(QStringLiteral("synthetic_owner.u32"), forest.owner);
    const QString truthCount = QString::number(forest.trees.size());

    ChmParams chmParams;
    chmParams.method = 1;
    chmParams.method_id = chm_method_id(1);
    chmParams.resolution = 0.5f;
    HeightGrid chm;
    // The canopy grid is made before the clock starts, so its cost is not part of the Dalponte
    // time. If it fails, the segmentation is still tried with the default grid.
    try {
        chm = run_chm(forest.points, true, chmParams, {});
    } catch (const std::exception&) {
    }
    // The forest's ground is generated around z = 0, so z already serves as height and the terrain
    // grid is left empty.
    const DTMGrid noDtm;
    QElapsedTimer clock;
    clock.start();
    const TreeDetectionOutput dalponte = segmented("synthetic Dalponte", [&] {
        return segment_trees_dalponte2016(forest.points, chm, noDtm, true, DalponteParams{}, {});
    });
    QString time = seconds(clock);
    out.writeTrees(QStringLiteral("synthetic_dalponte_trees.csv"), dalponte.trees);
    out.writeRaw32(QStringLiteral("synthetic_dalponte_labels.u32"), unsignedLabels(dalponte.labels));
    out.add(QStringLiteral("synthetic_dalponte seconds %1 trees %2 of %3").arg(time).arg(dalponte.trees.size()).arg(truthCount));

    clock.restart();
    const TreeDetectionOutput ferraz = segmented(
        "synthetic AMS3D", [&] { return segment_trees_ams3d(forest.points, noDtm, true, FerrazParams{}, {}); });
    time = seconds(clock);
    out.writeTrees(QStringLiteral("synthetic_ferraz_trees.csv"), ferraz.trees);
    out.writeRaw32(QStringLiteral("synthetic_ferraz_labels.u32"), unsignedLabels(ferraz.labels));
    out.add(QStringLiteral("synthetic_ferraz seconds %1 trees %2 of %3").arg(time).arg(ferraz.trees.size()).arg(truthCount));

    std::vector<std::vector<CrownPoint>> crowns(forest.trees.size());
    // Owner 0 is skipped, as ground belongs to no crown; owner 1 goes to crowns[0]. This relies on
    // points and owners having the same length and order. Unlike the opened cloud below, crowns
    // are measured whatever their size.
    for (std::size_t i = 0; i < forest.points.size(); ++i)
        if (const std::uint32_t tree = forest.owner[i]; tree > 0 && tree <= crowns.size())
            crowns[tree - 1].push_back({forest.points[i].x, forest.points[i].y, forest.points[i].z});
    clock.restart();
    QString rows;
    for (std::size_t t = 0; t < crowns.size(); ++t)
        rows += alphaRow(t + 1, crowns[t]);
    out.add(QStringLiteral("synthetic_alpha seconds %1 crowns %2").arg(seconds(clock)).arg(crowns.size()));
    out.writeText(QStringLiteral("synthetic_alpha.csv"), QStringLiteral("id,points,volume,valid,alpha,triangles\n") + rows);
}

} // namespace

double ParityRandom::uniform()
{
    // The two draws are separate statements because their order within one expression would not be
    // fixed, and the sequence must repeat. With 32-bit draws, `a` fills the low 21 bits and `b`
    // the 32 above them, 53 in all, so the result lies from 0 to just below 1. For example a = 0
    // and b = 2147483648 give 0.5.
    const std::uint64_t a = engine_();
    const std::uint64_t b = engine_();
    return static_cast<double>((a >> 11) + (b << 21)) * 0x1.0p-53;
}

double ParityRandom::normal()
{
    // The polar method yields two values at a time. The second is kept for the next call, which
    // then takes no uniform draws, so adding or dropping a call shifts the numbers that follow.
    if (cached_) {
        cached_ = false;
        return cache_;
    }
    double p = 0.0, q = 0.0, s = 0.0;
    // Draws pairs in the square from -1 to 1 until one falls inside the unit circle. Zero
    // coordinates are refused too, so s is above 0 and ilogb below gets a usable number.
    do {
        p = 2.0 * uniform() - 1.0;
        q = 2.0 * uniform() - 1.0;
        s = p * p + q * q;
    } while (s >= 1.0 || p == 0.0 || q == 0.0);
    double logS = 0.0;
    if (s > 1e-4) {
        logS = std::log(s);
    } else {
        // Rescaled so that tiny pairs do not underflow.
        const int e = std::ilogb(std::max(std::abs(p), std::abs(q)));
        p = std::scalbn(p, -e);
        q = std::scalbn(q, -e);
        s = p * p + q * q;
        // Dividing p and q by 2^e divides s by 2^(2e), so 2e times ln 2 is added back to the
        // logarithm. With p = 2^-7 and q = 2^-8, e is -7, the pair becomes 1 and 0.5, s becomes
        // 1.25, and logS is 0.223 - 9.704 = -9.481, the logarithm of the first s. The factor below
        // uses the rescaled s with the rescaled p and q, so the scale cancels out.
        logS = std::log(s) + e * 1.3862943611198906;
    }
    const double f = std::sqrt(-2.0 * logS / s);
    cache_ = f * q;
    cached_ = true;
    return f * p;
}

SyntheticForest tarvikParitySyntheticForest()
{
    ParityRandom random;
    SyntheticForest forest;
    // Trees are placed by trial until there are 450 or 20000 attempts are used up. The order of
    // the draws defines the forest: a refused tree has used four, and only an accepted one draws
    // its crown base. Moving a draw changes all that follows.
    for (int attempt = 0; attempt < 20000 && forest.trees.size() < 450; ++attempt) {
        SyntheticTree tree;
        tree.h = 8.0 + 27.0 * random.uniform();
        // The radius grows with the height: a 20 m tree gets between 2.9 and 3.9.
        tree.r = random.uniform() + 0.12 * tree.h + 0.5;
        tree.x = 5.0 + 190.0 * random.uniform();
        tree.y = 5.0 + 190.0 * random.uniform();
        const bool crowded = std::any_of(forest.trees.begin(), forest.trees.end(), [&tree](const SyntheticTree& t) {
            // Crowns may overlap, but not by much: with radii 3 and 4 the stems must be at least
            // 4.2 apart.
            return std::hypot(tree.x - t.x, tree.y - t.y) < 0.6 * (tree.r + t.r);
        });
        if (crowded)
            continue;
        tree.b = (0.4 + 0.2 * random.uniform()) * tree.h;
        forest.trees.push_back(tree);
    }
    for (std::size_t n = 0; n < forest.trees.size(); ++n) {
        const SyntheticTree& tree = forest.trees[n];
        // The published constants, 12 x 3.14159 and 6.2831853, not pi itself.
        const auto k = static_cast<long long>(37.69908 * tree.r * tree.r);
        // The number of points grows with the crown's area and is cut to a whole number: a radius
        // of 3 gives 339.29, so 339 points.
        for (long long i = 0; i < k; ++i) {
            // The square root spreads the points evenly over the disc; a plain uniform distance
            // would crowd them at the stem.
            const double d = std::sqrt(random.uniform()) * tree.r;
            const double theta = 6.2831853 * random.uniform();
            // The crown surface falls from the top h at the stem to the base b at the rim. With h
            // = 20, b = 10, r = 4 and d = 1, the factor is 0.25^1.5 = 0.125 and the surface lies
            // at 18.75.
            const double surface = tree.h - std::pow(d / tree.r, 1.5) * (tree.h - tree.b);
            Point p;
            p.x = static_cast<float>(tree.x + std::cos(theta) * d);
            p.y = static_cast<float>(tree.y + std::sin(theta) * d);
            // About three in ten points fall inside the crown, between its base and the surface,
            // and are marked as second of two returns. The others lie on the surface with a little
            // noise, so they can be slightly above the tree's nominal height.
            if (random.uniform() < 0.3) {
                p.z = static_cast<float>(tree.b + random.uniform() * (surface - tree.b));
                p.return_number = 2;
                p.number_of_returns = 2;
            } else {
                p.z = static_cast<float>(surface + 0.15 * random.normal());
            }
            p.classification = 1;
            forest.points.push_back(p);
            // One owner is added with each point, here and for the ground, so both arrays share
            // their index.
            forest.owner.push_back(static_cast<std::uint32_t>(n + 1));
        }
    }
    // Ground points cover the 200 x 200 square at 4 per square unit on average, nearly flat, and
    // lie under the crowns too. They come after the tree points in both arrays.
    for (int i = 0; i < 160000; ++i) {
        Point p;
        p.x = static_cast<float>(200.0 * random.uniform());
        p.y = static_cast<float>(200.0 * random.uniform());
        p.z = static_cast<float>(0.05 * random.normal());
        p.classification = 2;
        forest.points.push_back(p);
        forest.owner.push_back(0);
    }
    return forest;
}

bool tarvikRunParityTimingsCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder)
{
    QDir().mkpath(outputFolder);
    ParityLines out(outputFolder);
    window.resize(1300, 850);
    window.show();
    tarvikCheckPumpEvents(200);
    // A box the open shows (a file that does not open) is acknowledged, so an
    // unattended run never waits on it; the box's text goes to the log.
    QTimer boxes;
    // A message box blocks the call that opens the cloud, so only a timer started beforehand can
    // answer it. It is stopped right after the opening and plays no part in the engine runs.
    boxes.setInterval(300);
    QObject::connect(&boxes, &QTimer::timeout, &window, [&window] {
        tarvikCheckEachMessageBox([&window](QMessageBox& box) {
            window.appendLog(QStringLiteral("Parity run: answered \"%1\"").arg(box.text().left(200)));
            tarvikCheckAnswerOk(box);
        });
    });
    boxes.start();
    const bool opened = tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true);
    boxes.stop();
    if (!opened) {
        out.add(QStringLiteral("FAIL the point cloud opens"));
        return false;
    }
    tarvikCheckPumpEvents(1500);
    // The engines work on a copy, so the scene's points keep their own heights. The index into P
    // is the shared key of the mask, the heights and the height cloud Q below.
    const std::vector<Point> P = window.sceneModel->points;
    const std::size_t n = P.size();
    std::vector<std::uint8_t> mask(n, 0);
    std::uint64_t g = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (P[i].classification == 2) {
            mask[i] = 1;
            ++g;
        }
    QElapsedTimer clock;
    // The cloud's own ground class is used when it has at least one such point; the classifier
    // runs, and is timed, only when there is none.
    if (g == 0) {
        clock.start();
        GroundResult ground = GroundProcessor{}.classify(P, GroundParams{}, {});
        const QString time = seconds(clock);
        // A mask of another length could not be matched to the points by index, so it is not taken
        // over.
        if (ground.mask.size() == n)
            mask = std::move(ground.mask);
        g = ground.ground_count;
        out.add(QStringLiteral("ground_ptd seconds %1 (unchanged step, run because the cloud has no ground class)").arg(time));
    }
    out.add(QStringLiteral("points %1 ground %2").arg(n).arg(static_cast<qulonglong>(g)));

    DTMParams dtmParams;
    dtmParams.resolution = 1.0f;
    clock.restart();
    const DTMGrid dtm = TerrainSurfaceBuilder{}.build(P, mask, dtmParams, {});
    QString time = seconds(clock);
    out.writeRaw32(QStringLiteral("dtm_tin.f32"), gridCells(dtm));
    out.add(QStringLiteral("dtm_tin seconds %1 grid %2 x %3 origin %4 %5")
                .arg(time)
                .arg(dtm.cols)
                .arg(dtm.rows)
                .arg(ParityLines::fixed(dtm.origin_x), ParityLines::fixed(dtm.origin_y)));

    clock.restart();
    const HeightNormalizationResult hag =
        HeightNormalizer{}.normalize(P, nullptr, &mask, nullptr, HeightNormalizationParams{}, {});
    time = seconds(clock);
    // A point without a valid height stays in both outputs, so the indices still match the cloud:
    // it is NaN in the dump and has z = -1 in Q, because the later engines take plain points.
    std::vector<float> heights(n, std::numeric_limits<float>::quiet_NaN());
    std::vector<Point> Q = P;
    for (std::size_t i = 0; i < n; ++i) {
        const bool valid = i < hag.valid.size() && hag.valid[i] && i < hag.normalized_z.size();
        if (valid)
            heights[i] = hag.normalized_z[i];
        Q[i].z = valid ? hag.normalized_z[i] : -1.0f;
    }
    out.writeRaw32(QStringLiteral("hag_tin.f32"), heights);
    out.add(QStringLiteral("hag_tin seconds %1 valid %2").arg(time).arg(static_cast<qulonglong>(hag.valid_count)));

    runChm(out, Q, 2, QStringLiteral("chm_tin"));
    runChm(out, Q, 3, QStringLiteral("chm_pitfree"));
    // This grid is kept because the Dalponte segmentation below takes it as input; the two before
    // it are made for their files and timings alone.
    const HeightGrid subcircle = runChm(out, Q, 1, QStringLiteral("chm_subcircle"));

    const DTMGrid noDtm;
    clock.restart();
    const TreeDetectionOutput dalponte = segmented(
        "Dalponte", [&] { return segment_trees_dalponte2016(Q, subcircle, noDtm, true, DalponteParams{}, {}); });
    time = seconds(clock);
    out.writeRaw32(QStringLiteral("dalponte_labels.u32"), unsignedLabels(dalponte.labels));
    out.writeRaw32(QStringLiteral("dalponte_crowns.u32"), unsignedLabels(dalponte.crown_raster));
    out.writeTrees(QStringLiteral("dalponte_trees.csv"), dalponte.trees);
    out.add(QStringLiteral("dalponte seconds %1 trees %2").arg(time).arg(dalponte.trees.size()));

    // Label 0 is no tree. The map orders crowns by label, so the limit of 400 below picks the same
    // ones whenever the labels are the same.
    std::map<std::int32_t, std::vector<CrownPoint>> groups;
    for (std::size_t i = 0; i < dalponte.labels.size() && i < Q.size(); ++i)
        if (dalponte.labels[i] != 0)
            groups[dalponte.labels[i]].push_back({Q[i].x, Q[i].y, Q[i].z});
    clock.restart();
    QString rows;
    int measured = 0;
    for (const auto& [label, crown] : groups) {
        // Small crowns are passed over before the count, so the 400 are crowns with at least 20
        // points. The clock covers this loop but not the grouping above.
        if (crown.size() < 20)
            continue;
        if (measured == 400)
            break;
        ++measured;
        rows += alphaRow(static_cast<std::uint64_t>(label), crown);
    }
    time = seconds(clock);
    out.writeText(QStringLiteral("alpha_volumes.csv"), QStringLiteral("id,points,volume,valid,alpha,triangles\n") + rows);
    out.add(QStringLiteral("alpha seconds %1 crowns %2").arg(time).arg(measured));

    double meanX = 0.0, meanY = 0.0;
    for (const Point& p : Q) {
        meanX += p.x;
        meanY += p.y;
    }
    // The divisor is at least 1, so an empty cloud gives a centre of 0 and not a division by zero.
    meanX /= static_cast<double>(std::max<std::size_t>(n, 1));
    meanY /= static_cast<double>(std::max<std::size_t>(n, 1));
    std::vector<Point> subset;
    std::vector<float> subsetXyz;
    // The AMS3D run gets only the points within 60 of the mean position in x and in y, a square of
    // 120 x 120. Its labels follow the order of this subset, not of the cloud, so the coordinates
    // are collected in the same order and written beside them.
    for (const Point& p : Q)
        if (std::abs(p.x - meanX) <= 60.0 && std::abs(p.y - meanY) <= 60.0) {
            subset.push_back(p);
            subsetXyz.insert(subsetXyz.end(), {p.x, p.y, p.z});
        }
    clock.restart();
    const TreeDetectionOutput ferraz =
        segmented("AMS3D", [&] { return segment_trees_ams3d(subset, noDtm, true, FerrazParams{}, {}); });
    time = seconds(clock);
    out.writeRaw32(QStringLiteral("ferraz_points.f32"), subsetXyz);
    out.writeRaw32(QStringLiteral("ferraz_labels.u32"), unsignedLabels(ferraz.labels));
    out.writeTrees(QStringLiteral("ferraz_trees.csv"), ferraz.trees);
    out.add(QStringLiteral("ferraz seconds %1 points %2 trees %3").arg(time).arg(subset.size()).arg(ferraz.trees.size()));

    syntheticStage(out);
    // Added after the last stage, so its presence tells a finished run from one that stopped on
    // the way.
    out.add(QStringLiteral("DONE"));
    // Timings nobody can read are no result.
    return out.written();
}

} // namespace tarvik
