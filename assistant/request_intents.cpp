/*
 * Reads what the user wants from plain chat text with keyword and number patterns, without asking
 * a model. For questions, tarvikAICompiledAnswer normalises the message, checks through
 * tarvikAIIsQuestion that it asks rather than commands, and returns the built-in text of the
 * longest matching keyword. For runs, tarvikAIRunOptions finds the newest message that names tools
 * and reads tile, buffer and resolution values from the user's words, while tarvikAIRunSettings
 * does the same for the CHM chain. Callers pass roles and contents as parallel lists, and where a
 * setting is given more than once the last usable number wins.
 */
#include "assistant/request_intents.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

#include "assistant/spoken_phrase.h"

namespace tarvik {

namespace {

// One row of the table below. A keyword is matched as a whole phrase and case-sensitively against
// a lowered message, so an upper-case letter in it would keep it from matching. Variants that
// should share an answer go into one row, separated by "|" without spaces around it, because the
// pieces are not trimmed.
struct CompiledAnswer {
    const char* keywords; // lower case, separated by "|"
    const char* answer;
};

// Questions about the program answered without asking the model. Visited in
// this order; the longest matching keyword wins, the earlier entry on a tie.
const CompiledAnswer kCompiledAnswers[] = {
    {"canopy height and canopy cover|canopy height and cover|canopy cover and canopy height",
     "Both come from the normalized cloud. Canopy height is the CHM: run Height Normalization and then CHM (P2R + Subcircle, 1 m). Canopy cover is the share of first returns above the canopy threshold, 2 m by default: Grid Metrics gives it per cell and plot products give it per polygon."},
    {"canopy cover|cover fraction|canopy fraction|percent cover|percentage cover",
     "Canopy cover is the share of first returns above the canopy height threshold, which is 2 m by default. Grid Metrics reports it for every cell, Cloud Metrics reports it for one cloud or one clipped plot, and plot products report it per polygon."},
    {"canopy height|chm|canopy height model",
     "Canopy height in Tarvik is the CHM: the top of the canopy above ground, one height per raster cell. Run Ground Filtering, DTM and Height Normalization first, then CHM - the default is P2R + Subcircle at 1 m with a 0.5 m subcircle. The CHM saves as a GeoTIFF and holds no tree IDs; per-tree height comes from the tree products instead."},
    {"canopy gap|gap fraction|canopy openings|gaps in the canopy",
     "Canopy Gap maps the openings in the canopy so gap fraction and gap size can be measured. It reads normalized heights or the CHM, and the canopy threshold decides what counts as vegetation."},
    {"individual tree detection|tree detection and extraction|tree detection|tree segmentation|crown delineation|tree tops",
     "Individual Tree Detection & Extraction finds tree tops and grows crowns around them, giving every point a tree ID. It runs on the CHM or on normalized points; the canopy threshold (2 m by default) is the minimum tree height. It adds Tree Tops and Crown Boundaries layers, and on save it writes the LAS/LAZ with tree IDs, a tree list CSV (tree_id, x, y, height, crown_radius, crown_base_height) and the crown polygons as GeoJSON."},
    {"individual tree metrics|tree metrics",
     "Individual Tree Metrics summarises each detected tree from its point cloud: HMAX (the tree height), height distribution statistics and percentiles, crown base height, crown length, crown radius, crown area, major and minor crown diameter, and crown volume with the alpha shape in Balanced or Detailed mode. It needs tree IDs from Individual Tree Detection and normalized heights. Export Tree Metrics writes the full column set; the tool's own Save output writes the compact tree_id,x,y,height,crown_radius,crown_base_height list, and next to it the full per-tree table (<saved name>_full.csv) with every column."},
    {"tree height|tree heights|individual tree height|per-tree height|per tree height|height of the trees|height of trees|tree top height",
     "Tree height comes from the tree products, not from the CHM alone: Individual Tree Detection & Extraction finds each tree top and writes the tree list, and every row carries that tree's height in the height column (tree_id, x, y, height, crown_radius, crown_base_height). Individual Tree Metrics reports the same value as HMAX together with crown base height, crown radius and crown volume. Run Ground Filtering, DTM, Height Normalization and CHM first, then tree detection - TarvikAI can build and run that TarvikFlow for you."},
    {"grid metrics|area metrics|grid metric",
     "Grid Metrics summarises the cloud cell by cell, so the metrics map onto the area. Grid size is 20 m by default and the canopy threshold for cover is 2 m. It writes a metrics CSV, and when Create raster output is enabled one GeoTIFF per metric named metric_gridm.tif, plus a light-profiles CSV when LAI is enabled."},
    {"cloud metrics|plot metrics|cloud metric",
     "Cloud Metrics summarises one cloud, or one clipped polygon, at a time: height percentiles, canopy cover, density, intensity, return and strata metrics, including the conventional KDE height peaks and HOME. Percentiles default to 1, 5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 95 and 99."},
    {"voxel metrics|voxel based modeling|voxel-based modeling|voxel metric",
     "Voxel Metrics describes the canopy in 3D: the cloud is divided into voxels and each voxel is measured for occupancy and structure. Set the horizontal voxel size and the vertical size (1 m by default); Voxel-based Modeling then fits per-voxel metrics."},
    {"ground filtering|ground classification|classify ground|ground points|ground returns",
     "Ground Filtering separates ground returns from vegetation and buildings and produces the ground mask the DTM is built from. The ALS template starts with PTD at 20 m; MCC, CSF, PMF, SMRF, WLS and MVHCS are also available."},
    {"dtm|digital terrain model|bare earth|terrain model",
     "DTM is the bare-earth surface: one ground elevation per cell. It comes from Ground Filtering and feeds Height Normalization, Hillshade, Slope, Aspect, TRI and Contours; the template default is TIN at 1 m."},
    {"height normalization|normalize heights|height above ground|hag|normalization",
     "Height Normalization subtracts the DTM from every point, so a point's Z becomes its height above ground. CHM, tree detection, the canopy metrics and Grid Metrics all expect normalized heights."},
    {"noise removal|outlier removal|remove noise|noise filter",
     "Noise Removal drops low and high outliers before the other stages run. It is optional and sits first in the workflow, ahead of Ground Filtering."},
    {"homogenize point density|homogenize density|homogenize|density cap",
     "Homogenize Point Density caps the number of points per cell, so an overlap or a flight-line stripe cannot dominate the metrics. It is opt-in: give a density per cell, or leave it off."},
    {"terrain analysis|slope and aspect|hillshade|terrain ruggedness|ruggedness index|tri",
     "Slope and Aspect give the steepness and the direction the surface faces, Hillshade renders shaded relief, TRI measures terrain ruggedness and Contours draws elevation isolines. All of them read the DTM, not the points."},
    {"contours|contour lines|isolines",
     "Contours draws elevation isolines from the DTM at the interval you choose and writes them as a vector layer. The default interval is 5 m; the layer can be styled, measured or exported."},
    {"classification|geometry classification|vegetation classification|vegetation classify",
     "Classification labels each point from its local 3D geometry: vegetation, or a solid object such as a roof or a wall. The command-line companion is --tool vegetation-classify, a conservative binary vegetation filter."},
    {"create tiles|tiles|tiling|tile size",
     "Create Tiles splits a LAS/LAZ into tiles with a buffer, so a large file can be processed piece by piece without edge effects. Tile size and buffer are the two settings that matter."},
    {"catalog|run with catalog|catalog execution",
     "Catalog runs a TarvikFlow workflow out of core, tile by tile, over one file or a whole collection, so data larger than memory still completes. It merges the tiles into one seamless raster per stage and writes the TarvikFlow and catalog processing report."},
    {"mcp|model context protocol|claude|ai client|automation|script",
     "Tarvik can be driven by an AI client such as Claude Desktop or Claude Code through the Model Context Protocol: start it as Tarvik --mcp (add --show to see the window). The client can create or open a project, add LAS/LAZ files, load or set up a TarvikFlow workflow, run it on its own or with Catalog, follow its progress, list the products, read the log and take pictures of the window. Messages that would wait for a click are answered and their text returned. In Claude Desktop, add a server whose command is the full path of the Tarvik program with the argument --mcp."},
    {"view cube|isometric|iso view|top view|camera presets",
     "The 3D view has a view cube in its top-right corner: click a face (TOP, the N, S, E and W sides, BOTTOM) or a corner to turn the camera to it, and ISO for the isometric view from the south-east. The toolbar on the left of the 3D view has the same presets. 3D Appearance (the points button) has the View cube option to hide or show it; the choice is kept."},
    {"theme|light theme|dark theme|studio|appearance|colours of the window",
     "View > GUI Properties chooses the application theme: Tarvik Dark, Studio Dark and Studio Light (neutral greys with an orange accent), Dark Gray, Light and Forest Dark. With Use the matching 3D look, Studio Dark also gives the 3D view a studio-grey background and eye-dome lighting, and Studio Light a light background. The theme is kept; the toolbar icons follow a light or dark theme the next time Tarvik starts."},
    {"time left|remaining time|eta|how long",
     "While Catalog runs, the status bar shows about how much time is left, from the time spent so far and the share of the points already processed."},
    {"tiles at once|parallel tiles|catalog speed|lax|spatial index|catalog memory",
     "Catalog can run several tiles at once (Tiles at a time in the Catalog panel). The suggested number comes from the cores and from the free memory, at about 180 bytes for each point of the largest tile; Use suggested sets it. The ground filtering, DTM, normalization, CHM and Grid Metrics of the tiles then run at the same time, and the products are identical to one tile at a time. Before the first run Catalog builds a .lax spatial index next to each LAS/LAZ file that has none, several at a time; it lets a tile read only the part of a file it needs, and later runs reuse it. The 2D map can stay open to watch the tile progress: it does not slow the processing down."},
    {"tarvikflow|workflow editor|node editor|workflow graph",
     "TarvikFlow is the node editor that connects the tools into a workflow: input, ground filtering, DTM, normalization, CHM, trees, metrics and terrain products. Run it in one pass or with Catalog; a node and its standalone tool use the same parameters."},
    {"plot products|plot-products|plot metrics|polygon clip|clip to plots|shapefile",
     "Plot products clips the cloud to every polygon of a shapefile and runs the plot metrics on each one, optionally with CHM and grid metrics. Point --shape at the plots and --id-field at the identifier column."},
    {"area based modeling|area-based modeling|modeling and mapping|prediction map|biomass map",
     "ALS Area-Based Modeling & Mapping fits a model for each grid cell from the metrics (for example canopy height and cover) and maps the prediction. It writes the area-based modeling report with the model, its predictors and the prediction rasters."},
    {"processing report|report|reports|html report|pdf report",
     "Reports are HTML and PDF written after a run. A TarvikFlow or Catalog run writes the TarvikFlow and catalog processing report; the modeling tool writes the area-based modeling report. For TarvikFlow, tick Generate processing report after run before the run; in the modeling tool, use Export report (HTML/PDF) on the Report step."},
    {"3dep|usgs|national map|download lidar|download las|download laz|tnm",
     "The 3DEP LiDAR button of the toolbar (Download USGS 3DEP LiDAR) opens on a map of where 3DEP data exist, coloured by year. The map shows the USGS topographic map, or the Earth imagery of the same area with the Earth imagery button; search a place by name to fly there. Set the area from the data, the 2D map, Rectangle or Polygon on the 3DEP map (or Expand map to draw on a large one), or a vector such as a shapefile (the download is then cropped to its polygons), and click Find data. A click on the area does the same; Clear takes the area, the tile grid and the highlighted datasets off the map and leaves the view where it is. Any size of area works: a large one is downloaded tile by tile, with a note of what it holds and the space it takes. From the cloud-optimized copy on AWS only the points of the area are downloaded, at the density chosen, reprojected to the project CRS; with several datasets ticked, Most recent only keeps the newest one's points where they overlap. The original USGS tiles are whole files. Cancel keeps what was downloaded, and the next download continues from there. The files go to Data/3DEP/<dataset> and are added as layers."},
    {"3dep tiles|large area|download as tiles|tile size|tile buffer|3dep catalog",
     "Large 3DEP areas are downloaded as tiles: tick Download as tiles (Find data ticks it when the area holds more than 50 million points). The area is cut into squares of the output CRS, aligned to multiples of the tile size; only the squares touching the area or its polygons are kept. The suggested tile size gives about 25 million points a tile; the buffer, 0 by default, adds points shared with the neighbouring tiles, and the window shows how many more points it adds. The tiles are listed and drawn on the 3DEP map and the 2D map with their status (pending, downloading with %, done, failed, no points); click a tile on the 3DEP map or untick it in the list to leave it out; while any tile is ticked, the file table lists only the ticked tiles, so a selection made with the cursor can be downloaded on its own, and Select none brings the whole list back. Each tile is its own LAZ file, <dataset>_<west>_<south>.laz, in Data/3DEP/<dataset>/tiles_<size>m, with a tile index shapefile of the core squares. Cancel keeps the finished tiles and the next download fetches only the missing ones. Open the tiles in Catalog with Use the source files as tiles."},
    {"flight through|fly through|animation|video|movie|spin|rotate|flight path",
     "Animation (Quick Access) holds Flight Through and Spin. Flight Through flies the camera along captured 3D views, or along a path drawn on the 2D map or taken from a line shapefile; in the Flight path tab a height profile shows the ground and canopy under the path, and the camera height is set by dragging the points of the camera line up or down. Spin turns the 3D view around the view centre or the centre of the data. Both export a video: a PNG sequence encoded with FFmpeg, which Tarvik offers to download if it is missing."},
    {"colorize|orthoimage|imagery colour|rgb from imagery|colourise",
     "Colorize LAS/LAZ gives every point an RGB colour from an orthoimage, matching the cloud and the image through their CRS. It is the --tool colorize command line tool."},
    {"virtual forest|3d trees|tree visualization|virtual stand",
     "Create Virtual Forest builds a 3D scene of the detected trees so the segmentation can be inspected visually. It is a visualization downstream of tree detection, not a processing prerequisite."},
    {"lai|leaf area index",
     "LAI is an option inside Cloud Metrics and Grid Metrics, computed from the canopy return distribution. It is not a separate tool."},
    {"uncertainty|validation|cross validation|accuracy|confidence",
     "The area-based modeling tool reports validation and uncertainty next to the prediction: cross-validation statistics and a per-cell uncertainty surface. They are on the Uncertainty & inference page of that tool."},
    {"what tools|which tools|list tools|what can you do|available tools|which products|what products",
     "Tarvik covers terrain (Ground Filtering, DTM, Height Normalization, Slope, Aspect, Hillshade, TRI, Contours), canopy (CHM, Canopy Gap, Individual Tree Detection & Extraction, Individual Tree Metrics), metrics (Cloud Metrics, Grid Metrics, Voxel Metrics), classification, tiling, Catalog, plot products, area-based modeling, Virtual Forest and reports. Ask me about any one of them and I will describe it."},
};

// Joins the user's messages from index start onwards and leaves out the assistant's, so numbers
// the assistant suggested are not read as the user's settings. The newline after each message
// keeps the last word of one from fusing with the first word of the next. A start beyond the end
// gives an empty string.
QString joinedUserText(const QStringList& roles, const QStringList& contents, qsizetype start)
{
    QString text;
    for (qsizetype i = start; i < roles.size() && i < contents.size(); ++i)
        if (roles.at(i) == QLatin1String("user"))
            text += contents.at(i) + QLatin1Char('\n');
    return text;
}

// A number and the unit metre right before one of the words.
const char* const kNumberWithUnitBefore =
    "(?<![0-9.])([0-9]+(?:\\.[0-9]+)?)\\s*-?\\s*(?:m|meters?|metres?)\\s*-?\\s*";
// The two lookaheads force the whole number to be taken. Without them, a rejected "10 m buffer"
// would be retried as "1" followed by "0 m buffer", and 1 would be accepted as the tile size; in
// the same way 2.5 could shrink to 2.
const char* const kNumber = "([0-9]+(?:\\.[0-9]+)?)(?![0-9])(?!\\.[0-9])";

// The last number the user gave for a setting named by `word`: "<word> ...
// <number>" within 20 characters, or "<number> m <word>". A number that
// belongs to `other` ("tiles and a 10 m buffer") and a gap that passes the
// word `other` do not count, so the tile size and the buffer of one sentence
// keep their own numbers.
double settingNumber(const QString& text, const QString& word, const QString& other, double fallback)
{
    // The word, then up to 20 characters that are not digits and do not start the other word, then
    // a number that the other word does not claim. For tiles, "tiles with a buffer of 30" fails in
    // the gap, and "tiles and a 10 m buffer" fails in the last lookahead, so both leave the
    // fallback in place. "tiles of 300 m and a 25 m buffer" gives 300.
    const QString forward = word + QStringLiteral("(?:(?!") + other + QStringLiteral(")[^0-9]){0,20}") +
                            QString::fromLatin1(kNumber) +
                            QStringLiteral("(?!\\s*-?\\s*(?:m\\b|meters?\\b|metres?\\b)?\\s*-?\\s*") + other +
                            QLatin1Char(')');
    // Covers the reversed order, as in "25 m buffer" or "300-metre tiles". The unit is required
    // here, so a plain count such as "4 tiles" is not read as a size.
    const QString backward = QString::fromLatin1(kNumberWithUnitBefore) + word;
    // The backward form comes first, which makes its number group 1 and the forward number group
    // 2. Both arguments are inserted as regular expressions, so a capturing group inside word or
    // other would shift these numbers.
    const QRegularExpression pattern(QStringLiteral("(?:") + backward + QStringLiteral(")|(?:") + forward +
                                         QLatin1Char(')'),
                                     QRegularExpression::CaseInsensitiveOption);
    double result = fallback;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Just one alternative takes part in a match, so an empty group 1 means that the number
        // came from the forward form.
        const QString digits = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
        bool ok = false;
        const double value = digits.toDouble(&ok);
        // Later matches overwrite earlier ones, so a correction counts: "300 m tiles" followed by
        // "tiles of 500 m" gives 500.
        if (ok)
            result = value;
    }
    return result;
}

// The last "resolution <number>" whose word "resolution" is not the
// resolution of another product named right before it ("CHM resolution 0.5"
// is no DTM resolution), optionally kept to (low, high].
double resolutionNumber(const QString& text, const QStringList& otherProducts, double fallback, double low,
                        double high)
{
    // Allows up to 16 characters without digits between the word and its number, enough for
    // "resolution of 0.5" or "resolution should be 2".
    static const QRegularExpression pattern(QStringLiteral("resolution[^0-9]{0,16}([0-9]+(?:\\.[0-9]+)?)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Applied to the text in front of a match, this finds the last word there, skipping blanks and
    // punctuation: "CHM resolution 0.5" yields "CHM", which is lowered before the lookup.
    static const QRegularExpression lastWord(QStringLiteral("([a-z0-9]+)[^a-z0-9\\n]*$"),
                                             QRegularExpression::CaseInsensitiveOption);
    double result = fallback;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QRegularExpressionMatch before = lastWord.match(text.left(m.capturedStart(0)));
        // Looks at nothing but the word directly in front. "DTM resolution 2, CHM resolution 0.5"
        // read with chm in otherProducts skips the second match and returns 2. A bare "resolution
        // 2" has no such product before it and counts for whichever setting is being read.
        if (before.hasMatch() && otherProducts.contains(before.captured(1).toLower()))
            continue;
        bool ok = false;
        const double value = m.captured(1).toDouble(&ok);
        // The lower bound is excluded and the upper one included. A number outside the range is
        // passed over, and an earlier valid one, or the fallback, stays in force.
        if (ok && value > low && value <= high)
            result = value;
    }
    return result;
}

} // namespace

bool tarvikAIIsQuestion(const QString& text)
{
    // The verbs are listed in their -ing forms as well because \b matches whole words: "run" does
    // not find "running".
    static const QRegularExpression command(QStringLiteral(
        "\\b(run|running|process|processing|execute|executing|start|starting|apply|applying|create|creating|make|"
        "making|build|building|generate|generating|do it)\\b"));
    static const QRegularExpression asking(QStringLiteral(
        "\\b(what|which|how|why|when|where|who|can|could|do|does|is|are|explain|tell|describe|describes|mean|means|"
        "meaning|difference|about|help|purpose|available|calculate|calculates|compute|derive|estimate|obtain|give|"
        "gives|produce|produces|output|outputs|input|inputs|parameter|parameters|setting|settings|option|options|"
        "best|recommend|recommendation)\\b"));
    if (text.contains(QLatin1Char('?')))
        return true;
    if (command.match(text).hasMatch())
        return false;
    return asking.match(text).hasMatch();
}

// An empty result means that there is no built-in answer, which covers short messages, commands
// and questions without a known keyword.
QString tarvikAICompiledAnswer(const QString& message)
{
    const QString text = tarvikNormaliseSpokenPhrase(message.toLower().trimmed());
    // The length is tested after normalising, so a bare three-letter term such as "chm" gets no
    // answer here. The question test then keeps a request to run something from being met with a
    // description.
    if (text.size() < 4 || !tarvikAIIsQuestion(text))
        return {};
    const char* best = nullptr;
    // Length of the best keyword so far. Matches compete by length across the whole table: for
    // "what is canopy height and canopy cover", the 30-character phrase of the first row beats
    // "canopy height" with 13 characters and "canopy cover" with 12.
    qsizetype bestLength = 0;
    for (const CompiledAnswer& entry : kCompiledAnswers) {
        // Splitting and compiling happen on every call, in exchange for a table that stays plain
        // text.
        const QStringList keywords = QString::fromUtf8(entry.keywords).split(QLatin1Char('|'));
        for (const QString& keyword : keywords) {
            // Only a longer keyword can win, so shorter ones are not tried.
            if (keyword.size() <= bestLength)
                continue;
            // Word boundaries matter for the short keywords: without them "lai" would match inside
            // "explain" and "tri" inside "metrics". Escaping makes characters such as the hyphen
            // in "per-tree height" count literally.
            const QRegularExpression pattern(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(keyword)));
            if (pattern.match(text).hasMatch()) {
                best = entry.answer;
                // Equal lengths do not replace the winner, so table order settles phrases listed
                // twice. "tile size" is in both the Create Tiles row and the 3DEP tiles row, and
                // the Create Tiles answer, being earlier, is the one returned.
                bestLength = keyword.size();
            }
        }
    }
    return best ? QString::fromUtf8(best) : QString();
}

// Needs both a polite or personal phrase and a verb of computing: "can you calculate the chm"
// passes, while "please explain the chm" and "calculate the chm" do not. The patterns are
// case-sensitive and the text is not lowered here, so the caller has to pass lower case.
bool tarvikAIIsExplicitRequest(const QString& text)
{
    static const QRegularExpression asking(
        QStringLiteral("\\b(can you|could you|would you|please|i need|i want|i would like|for me)\\b"));
    static const QRegularExpression computing(
        QStringLiteral("\\b(compute|calculate|derive|estimate|generate|produce|make)\\b"));
    return asking.match(text).hasMatch() && computing.match(text).hasMatch();
}

// Collects the tools a text mentions. The result follows the order of the checks below, not that
// of the text: "CHM and DTM" gives DTM, then CHM. Moving a check therefore changes the order of
// the list that callers receive. A text without a known term gives an empty list.
QStringList tarvikAIToolsFromText(const QString& text)
{
    const QString t = text.toLower();
    // Plain substring search, which also accepts longer forms: "contour" finds "contours". It
    // suits terms that are unlikely to occur inside another word.
    auto has = [&t](const char* part) { return t.contains(QLatin1String(part)); };
    // For terms that need word boundaries, chiefly the abbreviations. The pattern is compiled anew
    // on each call.
    auto matches = [&t](const char* pattern) {
        return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption)
            .match(t)
            .hasMatch();
    };
    QStringList tools;
    // Different phrases can lead to the same tool, so repeats are dropped: "canopy cover from grid
    // metrics" adds Grid Metrics once, at the place of its first check.
    auto add = [&tools](const char* name) {
        const QString tool = QString::fromLatin1(name);
        if (!tools.contains(tool))
            tools << tool;
    };
    if (has("noise removal"))
        add("Noise Removal");
    // The stem "classifica" together with "ground" anywhere in the text means Ground Filtering, so
    // "classification of ground points" is caught although the words are apart.
    if (has("ground filter") || has("ground classification") || (has("classifica") && has("ground")))
        add("Ground Filtering");
    if (matches("\\bdtm\\b|digital terrain model"))
        add("DTM");
    // The stem "normaliza" covers "normalization" without the word height, and "normalize" also
    // finds "normalized".
    if (has("height normalization") || has("normalize") || has("normaliza"))
        add("Height Normalization");
    if (matches("\\bchm\\b|canopy height"))
        add("CHM");
    if (has("canopy gap") || has("forest gap"))
        add("Canopy Gap");
    // Cover has no tool of its own and is asked for through Grid Metrics, in line with the
    // built-in answer on canopy cover.
    if (has("canopy cover") || has("canopy fraction") || has("cover fraction"))
        add("Grid Metrics");
    if (has("tree detection") || has("individual tree detection"))
        add("Individual Tree Detection & Extraction");
    if (has("individual tree metrics"))
        add("Individual Tree Metrics");
    if (has("cloud metrics"))
        add("Cloud Metrics");
    if (has("grid metrics") || has("area metrics"))
        add("Grid Metrics");
    if (has("voxel metrics"))
        add("Voxel Metrics");
    // The counterpart of the ground check above: any mention of ground keeps Classification out,
    // so that "ground classification" does not select two tools.
    if (has("classification") && !has("ground"))
        add("Classification");
    if (has("hillshade"))
        add("Hillshade");
    if (matches("\\bslope\\b"))
        add("Slope");
    if (matches("\\baspect\\b"))
        add("Aspect");
    // The misspelling "countour" is accepted as well.
    if (has("contour") || has("countour"))
        add("Contours");
    // The boundaries are essential for this abbreviation, because "metrics" contains the letters
    // "tri" and a substring search would add TRI to most metrics requests.
    if (has("ruggedness") || matches("\\btri\\b"))
        add("TRI");
    return tools;
}

// Extends tarvikAIToolsFromText with phrases about the height of trees, which point to tree
// detection because that is where heights per tree come from. The extra tool goes to the end of
// the list: "tree height and slope" gives Slope, then Individual Tree Detection & Extraction.
QStringList tarvikAIToolsFromMessage(const QString& message)
{
    QStringList tools = tarvikAIToolsFromText(message);
    const QString lower = message.toLower();
    const QString trees = QStringLiteral("Individual Tree Detection & Extraction");
    for (const char* phrase : {"tree height", "tree heights", "tree-height", "per-tree height", "per tree height",
                               "individual tree height", "height of the trees", "height of trees", "tree top height"})
        if (lower.contains(QLatin1String(phrase))) {
            if (!tools.contains(trees))
                tools << trees;
            // One matching phrase is enough, since the others would add the same tool.
            break;
        }
    return tools;
}

// The pattern must have its number in capture group 1. Matches are read from left to right and
// later ones overwrite earlier ones, so the user's most recent value counts. A capture that does
// not parse is skipped, and the fallback comes back when nothing usable was found.
double tarvikAILastNumber(const QString& text, const QString& pattern, double fallback)
{
    const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    double result = fallback;
    QRegularExpressionMatchIterator it = expression.globalMatch(text);
    while (it.hasNext()) {
        bool ok = false;
        const double value = it.next().captured(1).toDouble(&ok);
        if (ok)
            result = value;
    }
    return result;
}

// Builds run options from the conversation. The keys are present in every result, with defaults
// where the user gave nothing, and an empty "tools" string is how callers learn that no tool was
// named.
QJsonObject tarvikAIRunOptions(const QStringList& roles, const QStringList& contents)
{
    // The lists are read in pairs, so an entry without its partner is ignored.
    const qsizetype count = std::min(roles.size(), contents.size());
    QStringList tools;
    qsizetype anchor = -1;
    // Walks from the newest user message back and stops at the first that names a tool. With "run
    // the dtm with 500 m tiles" at index 0, "compute the chm" at 4 and "use 200 m tiles" at 6, the
    // tools are CHM and the anchor is 4. The context then spans 4 and 6, so the tile size is 200
    // and the 500 plays no part.
    for (qsizetype i = count - 1; i >= 0 && tools.isEmpty(); --i)
        if (roles.at(i) == QLatin1String("user")) {
            tools = tarvikAIToolsFromMessage(contents.at(i));
            if (!tools.isEmpty())
                anchor = i;
        }
    // A user who only confirmed takes the tools the assistant's reply named.
    for (qsizetype i = count - 1; i >= 0 && tools.isEmpty(); --i)
        if (roles.at(i) == QLatin1String("assistant"))
            tools = tarvikAIToolsFromMessage(contents.at(i));

    // Only the request that named the tools and the user's later messages
    // count, so an older request for other tools does not leak in.
    const qsizetype start = anchor >= 0 ? anchor : std::max<qsizetype>(count - 6, 0);
    const QString context = joinedUserText(roles, contents, start);
    const QString lower = context.toLower();

    QJsonObject options;
    // The tool names contain no commas, so the joined string can be split again without loss. An
    // empty list joins to an empty string.
    options.insert(QStringLiteral("tools"), tools.join(QLatin1Char(',')));
    options.insert(QStringLiteral("catalog"), lower.contains(QLatin1String("catalog")));
    options.insert(QStringLiteral("standalone"), lower.contains(QLatin1String("standalone")));
    options.insert(QStringLiteral("load_final_products"), lower.contains(QLatin1String("load final")) ||
                                                              lower.contains(QLatin1String("display final")) ||
                                                              lower.contains(QLatin1String("mostrar produto final")));
    // Falls back to 300. "buffer" is passed as the competing word, so "tiles and a 10 m buffer"
    // does not set the tile size to 10.
    options.insert(QStringLiteral("tile_size_m"),
                   settingNumber(context, QStringLiteral("\\btiles?\\b(?:\\s+size)?"), QStringLiteral("buffer"), 300));
    // The mirror image of the tile size, with 25 as the fallback: in "300 m tiles and a 10 m
    // buffer" this reads 10 while the call above reads 300.
    options.insert(QStringLiteral("buffer_m"),
                   settingNumber(context, QStringLiteral("\\bbuffers?\\b"), QStringLiteral("tiles?\\b"), 25));
    // The listed words name other products or settings with a resolution of their own. The
    // infinite bounds switch the range check off, so any finite number is accepted.
    options.insert(QStringLiteral("dtm_resolution"),
                   resolutionNumber(context,
                                    {QStringLiteral("chm"), QStringLiteral("canopy"), QStringLiteral("grid"),
                                     QStringLiteral("ground"), QStringLiteral("voxel"), QStringLiteral("cloth"),
                                     QStringLiteral("seed"), QStringLiteral("metrics"), QStringLiteral("gap")},
                                    1, -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::infinity()));
    // "tin" as a word: the letters inside "existing" are no TIN edge.
    options.insert(QStringLiteral("dtm_tin_max_edge"),
                   tarvikAILastNumber(context,
                                      QStringLiteral("(?:\\btin\\b|max(?:imum)? triangle)[^0-9]{0,30}([0-9]+(?:\\.[0-9]+)?)"),
                                      8));
    return options;
}

// Settings for the CHM chain, used when the model sent no arguments. Fixed defaults go in first,
// and values found in the text then overwrite them, since inserting an existing key replaces it.
// The result has no "tools" key, so it does not fit the code that builds a workflow from a tool
// list.
QJsonObject tarvikAIRunSettings(const QStringList& roles, const QStringList& contents)
{
    QJsonObject settings;
    settings.insert(QStringLiteral("ground_method"), 0);
    settings.insert(QStringLiteral("ground_resolution"), 20.0);
    settings.insert(QStringLiteral("dtm_method"), 4);
    settings.insert(QStringLiteral("dtm_resolution"), 1.0);
    settings.insert(QStringLiteral("normalization_method"), 0);
    settings.insert(QStringLiteral("chm_method"), QStringLiteral("pitfree"));
    settings.insert(QStringLiteral("chm_resolution"), 1.0);
    settings.insert(QStringLiteral("subcircle"), 0.15);

    // Reads the user's messages from the very beginning, unlike tarvikAIRunOptions, which starts
    // at the request that named the tools. A radius given early in the chat still applies unless a
    // later one replaces it.
    const QString text = joinedUserText(roles, contents, 0);
    // NaN stands for "not mentioned". Zero could not serve as that marker, because a radius of 0
    // is a valid answer with its own meaning below.
    const double radius = tarvikAILastNumber(
        text, QStringLiteral("subcircle[^0-9]{0,24}([0-9]+(?:\\.[0-9]+)?)"), std::numeric_limits<double>::quiet_NaN());
    if (!std::isnan(radius)) {
        settings.insert(QStringLiteral("subcircle"), radius);
        // Mentioning a radius also changes the method away from "pitfree": "subcircle of 0.5 m"
        // gives 0.5 with "p2r-subcircle", and "subcircle 0" gives "p2r". Radius and method have to
        // be set together to stay consistent.
        settings.insert(QStringLiteral("chm_method"), radius > 0.0 ? QStringLiteral("p2r-subcircle")
                                                                   : QStringLiteral("p2r"));
    }
    // The word list is the counterpart of the one for the DTM, with dtm and terrain in place of
    // chm and canopy. "DTM resolution 2, CHM resolution 0.5" gives 0.5 here. Values must be above
    // 0 and at most 20, so "resolution 50" is passed over and the default of 1.0 remains.
    settings.insert(QStringLiteral("chm_resolution"),
                    resolutionNumber(text,
                                     {QStringLiteral("dtm"), QStringLiteral("terrain"), QStringLiteral("grid"),
                                      QStringLiteral("ground"), QStringLiteral("voxel"), QStringLiteral("cloth"),
                                      QStringLiteral("seed"), QStringLiteral("metrics"), QStringLiteral("gap")},
                                     1.0, 0.0, 20.0));
    return settings;
}

} // namespace tarvik
