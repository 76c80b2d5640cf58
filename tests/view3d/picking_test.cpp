// The pick, measure, tree and Quick Clip rules of the 3D view as plain values,
// with cameras written by hand (no window, no OpenGL).

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <limits>
#include <numbers>

#include "canopy/tree_attributes.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/point_cloud.h"
#include "scene/scene_model.h"
#include "view3d/camera_math.h"
#include "view3d/forest_renderer.h"
#include "view3d/picking.h"

namespace tarvik {
namespace {

// A top-down orthographic camera over the local square [0, 40] x [0, 40]
// seen by a 400 x 400 widget: 10 pixels a unit, y up the screen.
FrameCamera topDown()
{
    // The frame puts local (20, 20, 0) at the origin and divides by 40, so the square becomes -0.5
    // to 0.5, which the projection spreads over the 400 pixels. Local x = 12.3 gives -0.1925, and
    // (-0.1925 + 0.5) * 400 = pixel 123. Several tests derive their expected pixels from this
    // scale, so changing a number here moves them too.
    FrameCamera c;
    c.dataCentre = {20.0, 20.0, 0.0};
    c.dataScale = 40.0;
    // The depth range runs from 10 normalised units behind the eye plane to 10 in front of it, so
    // the orthographic camera also sees some points above its eye.
    c.projection = narrowMatrix(orthographicMatrix(-0.5, 0.5, -0.5, 0.5, -10, 10));
    c.modelView = narrowMatrix(lookAtMatrix({0, 0, 5}, {0, 0, 0}, {0, 1, 0}));
    c.viewport = {0, 0, 400, 400};
    c.matricesValid = true;
    c.widgetWidth = 400;
    c.widgetHeight = 400;
    return c;
}

// A perspective eye at (20, -20, 10) (local) looking north and a little down.
FrameCamera oblique()
{
    // Starts from the top-down camera to keep its viewport, centre and scale, and replaces both
    // matrices. The eye is written in normalised units: (0, -1, 0.25) times 40 plus the centre is
    // (20, -20, 10). Up is z here, because the view runs mostly along y.
    FrameCamera c = topDown();
    c.projection = narrowMatrix(perspectiveMatrix(1.0, 0.01, 100.0));
    c.modelView = narrowMatrix(lookAtMatrix({0, -1.0, 0.25}, {0, 0, 0}, {0, 0, 1}));
    return c;
}

// Turns a local position into the widget pixel a mouse event would carry, so that tests can aim at
// a known place. A position that does not project fails the test but still returns (0, 0), since a
// helper returning a value cannot use a fatal assertion.
QPointF widgetOf(const FrameCamera& c, double x, double y, double z)
{
    const std::optional<QPointF> p = projectToWidgetPixels(c, {x, y, z});
    EXPECT_TRUE(p.has_value());
    return p.value_or(QPointF());
}

TEST(Picking, PickRadiusCoversThreePointSizesOrEightPixels)
{
    // The height of one pixel in normalised units at distance 2.4, for a 45 degree field of view
    // and a widget 600 pixels high. Dividing the radius by it turns the result back into pixels.
    const double pixel = std::tan(std::numbers::pi / 8.0) * 2.0 * 2.4 / 600.0;
    struct Case {
        double pointSize;
        double pixels;
    };
    // Three times the point size applies once it exceeds 8 pixels: size 2 would give 6 and is
    // raised to 8, size 4 gives 12.
    for (const Case c : {Case{2, 8}, Case{4, 12}, Case{1, 8}, Case{10, 30}})
        EXPECT_NEAR(pickRadiusNormalised(2.4, 600, c.pointSize) / pixel, c.pixels, 1e-9) << c.pointSize;
    // With the eye almost on the target the pixel size nearly vanishes, so the radius has a lower
    // limit of 2e-5 instead of shrinking to nothing.
    EXPECT_DOUBLE_EQ(pickRadiusNormalised(1e-12, 600, 2), 2e-5);
}

TEST(Picking, DevicePixelCountsRowsUpwardsAndClamps)
{
    FrameCamera c = topDown();
    c.viewport = {0, 0, 800, 800}; // device pixel ratio 2
    struct Case {
        QPointF at;
        int column, row;
    };
    // Columns are twice the widget x, and rows are 800 minus twice the widget y: y = 100 gives row
    // 600. Results are then held within 0 to 799, so the top edge, where the formula gives 800,
    // becomes row 799, and positions outside the widget land on the nearest border pixel.
    for (const Case k : {Case{{100, 100}, 200, 600}, Case{{0, 0}, 0, 799}, Case{{400, 400}, 799, 0},
                         Case{{-5, 450}, 0, 0}})
    {
        const PickPixel p = pickDevicePixel(c, k.at);
        EXPECT_EQ(p.column, k.column) << k.at.x();
        EXPECT_EQ(p.row, k.row) << k.at.y();
    }
    // The window reaches 8 pixels to both sides of the pick and is cut at the viewport. Around
    // column 3 it would span -5 to 11 and keeps 0 to 11, 12 columns; around row 797 it keeps 789
    // to 799, 11 rows.
    const DepthWindow corner = pickDepthWindow(c, {3, 797});
    EXPECT_EQ(corner.column0, 0);
    EXPECT_EQ(corner.columns, 12);
    EXPECT_EQ(corner.row0, 789);
    EXPECT_EQ(corner.rows, 11);
    // Away from the borders nothing is cut: 8 + 1 + 8 = 17 pixels each way.
    const DepthWindow full = pickDepthWindow(c, {100, 100});
    EXPECT_EQ(full.columns, 17);
    EXPECT_EQ(full.rows, 17);
}

TEST(Picking, NearestDrawnDepthPixelWinsAndTiesGoToTheNearerDepth)
{
    // The window starts at column 10, row 20 and holds 3 by 3 depths, listed row by row. List
    // position i is therefore column 10 + i % 3 and row 20 + i / 3, so position 4 is the centre
    // (11, 21).
    const DepthWindow window{10, 20, 3, 3};
    const PickPixel centre{11, 21};
    struct Case {
        const char* name;
        std::vector<float> depths; // rows upwards
        bool found;
        int column, row;
        float depth;
    };
    // Distance from the centre decides first and depth breaks a tie. In the fourth case positions
    // 1 and 3 are both one pixel away, so depth 0.4 beats 0.6. In the last case the corner at 0.1
    // loses to position 5, because the corner is about 1.41 pixels away and position 5 one pixel.
    const std::vector<Case> cases = {
        {"background only", {1, 1, 1, 1, 1, 1, 1, 1, 1}, false, 0, 0, 0},
        {"zero and far depths are background", {0, 1, 1, 1, 1, 0.9999995f, 1, 1, 1}, false, 0, 0, 0},
        {"centre", {0.2f, 1, 1, 1, 0.7f, 1, 1, 1, 1}, true, 11, 21, 0.7f},
        {"equal distance, nearer depth", {1, 0.6f, 1, 0.4f, 1, 1, 1, 1, 1}, true, 10, 21, 0.4f},
        {"equal distance, first kept on equal depth", {1, 0.5f, 1, 0.5f, 1, 1, 1, 1, 1}, true, 11, 20, 0.5f},
        {"nearer pixel beats a nearer depth", {0.1f, 1, 1, 1, 1, 0.9f, 1, 1, 1}, true, 12, 21, 0.9f},
    };
    for (const Case& k : cases) {
        const std::optional<DepthPick> p = nearestDepthPixel(k.depths, window, centre);
        ASSERT_EQ(p.has_value(), k.found) << k.name;
        // The cases without a hit carry zeros as column, row and depth, which must not be
        // compared.
        if (!p)
            continue;
        EXPECT_EQ(p->column, k.column) << k.name;
        EXPECT_EQ(p->row, k.row) << k.name;
        EXPECT_FLOAT_EQ(p->depth, k.depth) << k.name;
    }
}

TEST(Picking, DepthPixelUnprojectsToTheDrawnPoint)
{
    const FrameCamera c = topDown();
    const Vec3 point{12.3, 31.7, 2.5};
    const QPointF at = widgetOf(c, point[0], point[1], point[2]);
    EXPECT_NEAR(at.x(), 123.0, 1e-3);
    EXPECT_NEAR(at.y(), 400 - 317.0, 1e-3);
    // Depth of z = 2.5 under this camera: eye at 5 normalised units above, far -10..10.
    const double eyeDepth = 5.0 - 2.5 / 40.0;
    // Window depth maps the range -10 to 10 onto 0 to 1. The point lies 4.9375 normalised units in
    // front of the eye, so its depth is 14.9375 / 20 = 0.746875.
    const float depth = static_cast<float>(((eyeDepth + 10.0) / 20.0));
    // The row counts upwards, so widget y = 83 becomes 317. The column number is used as it
    // stands, without half a pixel added: 123 / 400 - 0.5 = -0.1925, times 40 plus 20 is 12.3. The
    // full depth range covers 20 * 40 = 800 local units, hence the wider tolerance on z.
    const std::optional<Vec3> back = unprojectDepthPixel(c, 123, 317, depth);
    ASSERT_TRUE(back);
    EXPECT_NEAR((*back)[0], 12.3, 1e-4);
    EXPECT_NEAR((*back)[1], 31.7, 1e-4);
    EXPECT_NEAR((*back)[2], 2.5, 1e-3);

    Vec3 origin, direction;
    // Under an orthographic camera the pick rays run parallel to the view direction, so a pixel
    // away from the middle still has no sideways part.
    ASSERT_TRUE(devicePixelRay(c, 123, 317, origin, direction));
    EXPECT_LT(direction[2], 0.0); // looking down
    EXPECT_NEAR(direction[0], 0.0, 1e-9);
}

// One point with its attributes set, in a model whose shift keeps local coordinates small. The
// source coordinate is local / scale - shift, so x = 40.49 reads back as 40.49 + 481260 =
// 481300.49.
std::shared_ptr<QtSceneModel> informationModel()
{
    auto model = std::make_shared<QtSceneModel>();
    model->transform.shift_x = -481260.0;
    model->transform.shift_y = -3812921.0;
    model->transform.shift_z = -100.0;
    model->transform.scale = 1.0;
    Point p;
    p.x = 40.49f;
    p.y = 10.0f;
    p.z = 12.5f;
    p.intensity = 812;
    p.classification = 5;
    p.return_number = 2;
    p.number_of_returns = 3;
    p.scan_angle = -7.25f;
    p.tree_id = 44;
    model->points.push_back(p);
    return model;
}

TEST(Picking, PointInformationGivesSourceCoordinatesAndHeights)
{
    const std::shared_ptr<QtSceneModel> model = informationModel();
    const Point& p = model->points.front();
    // The attribute lines stay the same through the display changes below, so they are written
    // once and appended to the coordinate lines of the cases that pass a point index.
    const QString attributes =
        QString::fromUtf8("\nIntensity: 812\nClassification: 5\nReturn: 2 / 3\nScan angle: -7.25\u00b0\nTree ID: 44");

    // Global shift undone, three decimals.
    EXPECT_EQ(pointInformationText(*model, {p.x, p.y, p.z}, 0),
              QStringLiteral("X: 481300.490\nY: 3812931.000\nElevation Z: 112.500 m") + attributes);
    // A depth pick (no index) has no attributes.
    EXPECT_EQ(pointInformationText(*model, {1.0, 2.0, 3.0}, -1),
              QStringLiteral("X: 481261.000\nY: 3812923.000\nElevation Z: 103.000 m"));

    // Heights above ground shown: Z from the kept elevation, HAG the shown value.
    model->heightAboveGroundCloud = true;
    // While heights are displayed, the picked z is a height of 12.5 and cannot give the elevation.
    // That comes from the per-point list instead: 30.25 plus the undone shift of 100 is 130.25.
    model->normalizedDisplay = true;
    model->pointElevations = {30.25f};
    EXPECT_EQ(pointInformationText(*model, {p.x, p.y, p.z}, 0),
              QStringLiteral("X: 481300.490\nY: 3812931.000\nElevation Z: 130.250 m\nHAG: 12.500 m") + attributes);
    // Elevations shown: the picked z is the elevation, HAG the stored height.
    model->normalizedDisplay = false;
    // The two values swap roles. The caller passes the displayed elevation 30.25 as z, and the
    // height is read from the stored point, so the text is the same as before.
    EXPECT_EQ(pointInformationText(*model, {p.x, p.y, 30.25}, 0),
              QStringLiteral("X: 481300.490\nY: 3812931.000\nElevation Z: 130.250 m\nHAG: 12.500 m") + attributes);

    // A colour line for a coloured point; a scale of 2 halves the coordinates.
    model->heightAboveGroundCloud = false;
    model->points.front().has_rgb = 1;
    model->points.front().red = 10;
    model->points.front().green = 200;
    model->points.front().blue = 30;
    // The division by the scale comes before the shift is undone: x = 2 gives 2 / 2 + 481260 =
    // 481261. The position is passed in by the caller and differs from the stored point, while the
    // attributes are still read from index 0.
    model->transform.scale = 2.0;
    EXPECT_EQ(pointInformationText(*model, {2.0, 4.0, 6.0}, 0),
              QStringLiteral("X: 481261.000\nY: 3812923.000\nElevation Z: 103.000 m") + attributes +
                  QStringLiteral("\nRGB: 10, 200, 30"));
}

TEST(Picking, TreeIdComesFromTheSessionElseFromTheFilesTreeIdColumn)
{
    const std::shared_ptr<QtSceneModel> model = informationModel();
    // The copies have tree ID 0, which stands for no tree from the session, so the lookup goes on
    // to the file's column.
    Point q = model->points.front();
    q.tree_id = 0;
    model->points = {q, q, q, q};
    // 82 as the file says, its no-data value, a fraction, nothing.
    model->extra_dimensions["treeID"] = {82.0, std::numeric_limits<double>::max(), 3.5};
    // A column value counts when it is a whole number that fits an ID. The fourth point has no
    // entry because the column is shorter than the point list, and index 9 is past the points
    // themselves; both give 0 instead of reading beyond the end.
    EXPECT_EQ(pointTreeId(*model, 0), 82u);
    EXPECT_EQ(pointTreeId(*model, 1), 0u);
    EXPECT_EQ(pointTreeId(*model, 2), 0u);
    EXPECT_EQ(pointTreeId(*model, 3), 0u);
    EXPECT_EQ(pointTreeId(*model, 9), 0u);
    EXPECT_TRUE(pointInformationText(*model, {q.x, q.y, q.z}, 0).endsWith(QStringLiteral("\nTree ID: 82")));
    // A tree the session detected wins; other spellings of the column count.
    model->points[0].tree_id = 7;
    EXPECT_EQ(pointTreeId(*model, 0), 7u);
    // The old column is removed first, so that the answer can only come from the differently
    // spelled one.
    model->extra_dimensions.clear();
    model->extra_dimensions["Tree_ID"] = {0.0, 12.0};
    EXPECT_EQ(pointTreeId(*model, 1), 12u);
}

TEST(Picking, PointInformationKeepsEveryDigitOfAFineSourceScale)
{
    // A source stored at 0.1 mm in x and y: four decimals, so that the
    // coordinate reads back as the file's.
    QTemporaryDir dir;
    const std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / "fine.las";
    las::LasHeader header;
    // Stored integers times the scale plus the offset give the coordinate: 123456 * 0.0001 +
    // 500000 = 500012.3456. The z scale is coarser, so the expected text has four decimals for x
    // and y but three for z.
    header.scale_x = header.scale_y = 0.0001;
    header.scale_z = 0.001;
    header.offset_x = 500000.0;
    header.offset_y = 4000000.0;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    writer.point().x = 123456;
    writer.point().y = 78901;
    writer.point().z = 12345;
    ASSERT_TRUE(writer.write_point());
    // The file is closed before the text is built, so that its header and point are complete on
    // disk when the path is used.
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();

    QtSceneModel model;
    model.transform.shift_x = -500000.0;
    model.transform.shift_y = -4000000.0;
    // The path is all the model is told about the source's precision; its scale stands in the
    // file's header.
    model.source_paths = {path};
    Point p;
    // The local values fit a float because the shift has removed the large part. Near 500000 a
    // float moves in steps of about 0.03, which would lose the decimals under test.
    p.x = 12.3456f;
    p.y = 7.8901f;
    p.z = 12.345f;
    model.points.push_back(p);
    EXPECT_TRUE(pointInformationText(model, {p.x, p.y, p.z}, 0)
                    .startsWith(QStringLiteral("X: 500012.3456\nY: 4000007.8901\nElevation Z: 12.345 m")))
        << pointInformationText(model, {p.x, p.y, p.z}, 0).toStdString();
}

TEST(Picking, MouseDistanceRules)
{
    struct Case {
        QPoint release;
        bool walk;
        bool treeClick;
        bool leftDrag;
    };
    const QPoint press(100, 100);
    // Click distance is the sum of both axes, up to 10 pixels normally and 12 in walk mode. (105,
    // 106) is 11 by that sum and no click, although the straight distance is under 8. The drag
    // test has its own smaller limit, so the first and third releases count as both; callers
    // cannot treat the two answers as opposites.
    for (const Case c : {Case{{110, 100}, false, true, true}, Case{{105, 106}, false, false, true},
                         Case{{112, 100}, true, true, true}, Case{{106, 107}, true, false, true},
                         Case{{102, 102}, false, true, false}, Case{{104, 104}, true, true, false}})
    {
        EXPECT_EQ(treeClickDistance(press, c.release, c.walk), c.treeClick) << c.release.x() << "," << c.release.y();
        EXPECT_EQ(movedBeyond(press, c.release, leftDragLimit(c.walk)), c.leftDrag)
            << c.release.x() << "," << c.release.y();
    }
    // The anchor is a share of the widget size, held between 0.02 and 0.96 on both axes: -30 / 800
    // becomes 0.02 and 2000 / 600 becomes 0.96.
    EXPECT_EQ(overlayDragAnchor({-30, 2000}, 800, 600), QPointF(0.02, 0.96));
    EXPECT_EQ(overlayDragAnchor({400, 300}, 800, 600), QPointF(0.5, 0.5));
    // A widget without a size must not lead to an infinite or undefined anchor; the result ends at
    // the upper limit.
    EXPECT_EQ(overlayDragAnchor({5, 1}, 0, 0), QPointF(0.96, 0.96));
}

TEST(Picking, DragsTurnAndPanTheCamera)
{
    OrbitCamera camera;
    camera.yawDeg = 10.0f;
    camera.pitchDeg = 170.0f;
    // An orbit drag turns 0.4 degrees per pixel, so 50 pixels add 20 degrees to both angles.
    orbitDrag(camera, 50, 50);
    EXPECT_FLOAT_EQ(camera.yawDeg, 30.0f);
    EXPECT_FLOAT_EQ(camera.pitchDeg, -170.0f); // 190 folds back by the remainder

    camera.zoom = 3.0f;
    panDrag(camera, 100, -50, 600);
    // The normalised height of one pixel at the zoom distance, with 0.41421357 as the tangent of
    // 22.5 degrees. Scaling by it keeps the picture under the mouse. Widget y grows downwards, so
    // a drag of -50 pans up by a positive amount.
    const double g = 2.0 * 3.0 * 0.41421357 / 600.0;
    EXPECT_NEAR(camera.panX, 100 * g, 1e-6);
    EXPECT_NEAR(camera.panY, 50 * g, 1e-6);

    camera.pitchDeg = 70.0f;
    // Looking around in walk mode turns 0.3 degrees per pixel: yaw goes from 30 to 33. At that
    // rate pitch would go from 70 to 100, but it stops at 78. The call also clears the pan left by
    // the drag above.
    walkLookDrag(camera, 10, 100);
    EXPECT_FLOAT_EQ(camera.yawDeg, 33.0f);
    EXPECT_FLOAT_EQ(camera.pitchDeg, 78.0f);
    EXPECT_EQ(camera.panX, 0.0f);
}

TEST(Picking, PivotRecentredAfterAPanKeepsThePicture)
{
    OrbitCamera camera;
    camera.yawDeg = 35.0f;
    camera.pitchDeg = -50.0f;
    camera.zoom = 2.0f;
    camera.panX = 0.3f;
    camera.panY = -0.2f;
    camera.pivot = {12.0, 8.0, 3.0};
    camera.pivotValid = true;
    const FrameNormalisation frame{{10.0, 10.0, 0.0}, 20.0};
    // The matrix is taken before and after the call. The pivot and the pan both change, but their
    // combined effect must not, or the picture would jump when the next orbit starts.
    const Mat4 before = cameraModelViewMatrix(camera, frame);
    ASSERT_TRUE(recentreOrbitPivot(camera, frame));
    const Mat4 after = cameraModelViewMatrix(camera, frame);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(before[static_cast<std::size_t>(i)], after[static_cast<std::size_t>(i)], 1e-5) << i;
    // The new pivot sits in the middle of the picture.
    const Vec3 p{(camera.pivot[0] - 10.0) / 20.0, (camera.pivot[1] - 10.0) / 20.0, camera.pivot[2] / 20.0};
    // Applies the first two rows of the column-major matrix to the normalised pivot. A result of
    // zero in x and y means the pivot lies on the line of sight, so later orbits turn about the
    // middle of the picture.
    const double vx = after[0] * p[0] + after[4] * p[1] + after[8] * p[2] + after[12];
    const double vy = after[1] * p[0] + after[5] * p[1] + after[9] * p[2] + after[13];
    EXPECT_NEAR(vx, 0.0, 1e-5);
    EXPECT_NEAR(vy, 0.0, 1e-5);

    // A camera without a valid pivot has nothing to move, and the call reports that by returning
    // false.
    OrbitCamera unset;
    EXPECT_FALSE(recentreOrbitPivot(unset, frame));
}

// --- Trees -----------------------------------------------------------------------------------------------

TarvikTreeAttribute lidarTree(std::uint32_t id, float x, float y, float height, float crown, float base)
{
    TarvikTreeAttribute t;
    t.tree_id = id;
    t.x = x;
    t.y = y;
    t.HMAX = height;
    t.CRAD = crown;
    t.CBH = base;
    return t;
}

// A model one unit high whose footprint is wider in x than in y. Its half width of 0.5 gives the
// expected crown radius, so at scale 10 the crown is 5, the trunk 0.3 and the height 10.
ForestModelAsset unitModel()
{
    ForestModelAsset m;
    m.boundsMin = {-0.5f, -0.25f, 0.0f};
    m.boundsMax = {0.5f, 0.25f, 1.0f};
    m.height = 1.0f;
    m.stemRadius = 0.03f;
    return m;
}

ForestPlacement placed(std::int32_t id, float x, float y, float scale, bool visible = true)
{
    ForestPlacement p;
    p.treeId = id;
    p.x = x;
    p.y = y;
    // The base at 2 differs from the fallback ground at 0, which lets the tests tell which of the
    // two a target stands on.
    p.z = 2.0f;
    p.scaleX = p.scaleY = p.scaleZ = scale;
    p.visible = visible;
    return p;
}

TEST(Picking, TreeTargetsFromTheTreeListAndThePlacedModels)
{
    QtSceneModel model;
    model.trees = {lidarTree(7, 4, 5, 18, 3.2f, 7), lidarTree(8, 10, 10, 20, 0.1f, NAN),
                   lidarTree(9, 1, 1, 0, 2, 1), lidarTree(10, NAN, 1, 10, 2, 1)};
    // The second argument picks one tree by ID; 0 asks for all of them.
    std::vector<TreePickTarget> t = treePickTargets(model, 0);
    ASSERT_EQ(t.size(), 2u) << "trees without height or position are not pickable";
    EXPECT_EQ(t[0].treeId, 7u);
    EXPECT_DOUBLE_EQ(t[0].groundZ, 0.0); // no terrain: the fallback base
    EXPECT_DOUBLE_EQ(t[0].topZ, 18.0);
    EXPECT_NEAR(t[0].crownRadius, 3.2, 1e-6);
    // The tree list has no trunk radius, so one is derived as 1.05 % of the height: 18 * 0.0105 =
    // 0.189.
    EXPECT_NEAR(t[0].trunkRadius, 18 * 0.0105, 1e-9);
    EXPECT_NEAR(t[0].crownBaseZ, 7.0, 1e-9);
    EXPECT_TRUE(t[0].hasMetrics);
    EXPECT_DOUBLE_EQ(t[1].crownRadius, 0.25); // at least a quarter metre
    EXPECT_NEAR(t[1].crownBaseZ, 0.45 * 20, 1e-9); // no crown base: 45 % of the height
    ASSERT_EQ(treePickTargets(model, 8).size(), 1u);
    EXPECT_EQ(treePickTargets(model, 8).front().treeId, 8u);

    // Realistic models shape a listed tree by its placement.
    model.forestScene.addModel(unitModel());
    model.forestScene.addPlacement(placed(7, 4.5f, 5.5f, 10));
    model.forestRenderingFamily = 2;
    t = treePickTargets(model, 7);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_DOUBLE_EQ(t[0].x, 4.5);
    // The top is 10 and not 12: a listed tree takes position and size from its placement but still
    // stands on the terrain or the fallback base. Its crown base of 7 also stays that of the list.
    EXPECT_DOUBLE_EQ(t[0].topZ, 10.0);
    EXPECT_DOUBLE_EQ(t[0].crownRadius, 5.0);
    EXPECT_NEAR(t[0].trunkRadius, 0.3, 1e-6);
    EXPECT_NEAR(t[0].crownBaseZ, 7.0, 1e-9);
    EXPECT_TRUE(t[0].hasMetrics);

    // Without a tree list the visible placements are the trees.
    model.trees.clear();
    model.forestRenderingFamily = 0;
    // A hidden placement must not become a target, so the count below stays at one.
    model.forestScene.addPlacement(placed(12, 1, 1, 4, false));
    t = treePickTargets(model, 0);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].treeId, 7u);
    EXPECT_FALSE(t[0].hasMetrics);
    EXPECT_DOUBLE_EQ(t[0].groundZ, 2.0); // the placement's base
    EXPECT_DOUBLE_EQ(t[0].topZ, 12.0);
    // Without a listed crown base a placement uses 35 % of its height: 2 + 0.35 * 10 = 5.5. This
    // differs from the 45 % used for listed trees.
    EXPECT_NEAR(t[0].crownBaseZ, 2.0 + 3.5, 1e-9);
}

TEST(Picking, CylinderEntryAlongTheRaySegment)
{
    // Axis at (0, 0), radius 1, from z = 0 to z = 10.
    const VerticalCylinder c{0, 0, 1, 0, 10};
    struct Case {
        const char* name;
        Vec3 origin, v;
        bool hit;
        double t;
        bool inside;
    };
    // The result t is the share of the vector v travelled on entry, not a distance. From z = 20
    // down by 40, the top at 10 is reached at 10 / 40 = 0.25; from x = -5 along 10, the wall at -1
    // is reached at 4 / 10 = 0.4. An entry past t = 1 is no hit, and a start inside counts as a
    // hit at t = 0.
    const std::vector<Case> cases = {
        {"down the axis through the top", {0, 0, 20}, {0, 0, -40}, true, 0.25, false},
        {"sideways through the wall", {-5, 0, 5}, {10, 0, 0}, true, 0.4, false},
        {"beside the cylinder", {-5, 2, 5}, {10, 0, 0}, false, 0, false},
        {"level above the top", {-5, 0, 12}, {10, 0, 0}, false, 0, false},
        {"stops short of it", {-5, 0, 5}, {3, 0, 0}, false, 0, false},
        {"starts inside", {0, 0, 5}, {10, 0, 0}, true, 0, true},
        {"vertical ray outside the radius", {3, 0, 20}, {0, 0, -40}, false, 0, false},
    };
    for (const Case& k : cases) {
        const std::optional<CylinderEntry> e = cylinderEntry(k.origin, k.v, c);
        ASSERT_EQ(e.has_value(), k.hit) << k.name;
        if (!e)
            continue;
        EXPECT_NEAR(e->t, k.t, 1e-12) << k.name;
        EXPECT_EQ(e->eyeInside, k.inside) << k.name;
    }
    // A cylinder without height is not hit, even by a ray straight down its axis.
    EXPECT_FALSE(cylinderEntry({0, 0, 20}, {0, 0, -40}, {0, 0, 1, 5, 5}));
}

TEST(Picking, DistanceToSegmentClampsToItsEnds)
{
    struct Case {
        QPointF p;
        double d;
    };
    // Beyond an end the distance is to that end: (-4, 3) is 5 from (0, 0), not 3 from the extended
    // line.
    for (const Case c : {Case{{5, 3}, 3}, Case{{-4, 3}, 5}, Case{{13, -4}, 5}, Case{{0, 0}, 0}})
        EXPECT_DOUBLE_EQ(distanceToSegment(c.p, {0, 0}, {10, 0}), c.d) << c.p.x() << "," << c.p.y();
    // A segment of no length is treated as a point, which avoids dividing by its zero length.
    EXPECT_DOUBLE_EQ(distanceToSegment({3, 4}, {0, 0}, {0, 0}), 5.0);
}

TEST(Picking, TreePickPrefersRayHitsThenTrunkLinesThenTheTreeAroundTheEye)
{
    const FrameCamera c = topDown();
    // Tree 1 has a crown 3 units wide to each side, 30 pixels here, and tree 2 one of 0.5 units, 5
    // pixels. That difference lets one test reach both the ray hit and the trunk line.
    TreePickTarget a{1, 10, 10, 0, 20, 8, 3, 0.2, true};
    TreePickTarget b{2, 30, 30, 0, 25, 10, 0.5, 0.05, false};
    const std::vector<TreePickTarget> trees{a, b};

    auto pick = [&](QPointF at) { return pickTreeAt(c, trees, at, 1.0); };
    std::optional<TreePick> p = pick(widgetOf(c, 10, 10, 0) + QPointF(5, 0));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->treeId, 1u);
    EXPECT_TRUE(p->hasMetrics);
    // Tree 2's thin crown is missed 7 pixels off, but its trunk line is near.
    p = pick(widgetOf(c, 30, 30, 0) + QPointF(7, 0));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->treeId, 2u);
    EXPECT_FALSE(p->hasMetrics);
    // Seen from above, a trunk line shrinks to a point on screen, so the offset is the distance
    // itself: 7 pixels is near enough and 9 is not.
    EXPECT_FALSE(pick(widgetOf(c, 30, 30, 0) + QPointF(9, 0))) << "9 pixels from every trunk";

    // An eye standing in a crown and looking away from the trunk still picks it.
    FrameCamera inside = c;
    inside.projection = narrowMatrix(perspectiveMatrix(1.0, 0.001, 10.0));
    // The eye is at local (10, 10, 12), on the tree's axis and between its crown base at 8 and its
    // top at 20, looking level to the south.
    inside.modelView = narrowMatrix(lookAtMatrix({-0.25, -0.25, 0.3}, {-0.25, -1.0, 0.3}, {0, 0, 1}));
    const TreePickTarget around{3, 10, 10, 0, 20, 8, 3, 0.2, true};
    p = pickTreeAt(inside, {around}, {200, 200}, 1.0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->treeId, 3u);

    FrameCamera none = c;
    none.matricesValid = false;
    EXPECT_FALSE(pickTreeAt(none, trees, {200, 200}, 1.0));
}

TEST(Picking, BoxInViewKeepsWhatTheCameraSeesAndHidesNothingWithoutOne)
{
    const FrameCamera c = topDown();
    EXPECT_TRUE(treeBoxInCameraView(c, 20, 20, 0, 1, 5));
    // At x = 45 the position is 0.625 normalised, or 1.25 in clip coordinates where the picture
    // ends at 1. That is outside the picture but within the margin; x = 80 gives 3.0 and is
    // rejected.
    EXPECT_TRUE(treeBoxInCameraView(c, 45, 20, 0, 1, 5)) << "within the margin of 1.6";
    EXPECT_FALSE(treeBoxInCameraView(c, 80, 20, 0, 1, 5));
    // A height of 1000 is 25 normalised units, 20 behind the eye plane, while the depth range ends
    // at 10 behind it.
    EXPECT_FALSE(treeBoxInCameraView(c, 20, 20, 1000, 1, 5)) << "beyond the depth range";
    FrameCamera none = c;
    none.matricesValid = false;
    EXPECT_TRUE(treeBoxInCameraView(none, 800, 20, 0, 1, 5));
    none = c;
    // Without a usable scale no position can be normalised, so the box counts as seen, just as
    // without matrices.
    none.dataScale = 0.0;
    EXPECT_TRUE(treeBoxInCameraView(none, 800, 20, 0, 1, 5));

    const std::optional<Vec3> eye = cameraEyePosition(c);
    ASSERT_TRUE(eye);
    EXPECT_NEAR((*eye)[0], 20.0, 1e-4);
    EXPECT_NEAR((*eye)[1], 20.0, 1e-4);
    // The eye is 5 normalised units up, and 5 * 40 = 200 local units.
    EXPECT_NEAR((*eye)[2], 200.0, 1e-3);
    EXPECT_FALSE(projectToWidgetPixels(oblique(), {20, -30, 0})) << "behind the eye";
}

TEST(Picking, ReducedMeshBoundsOfTheForestCheck)
{
    ForestModelAsset m;
    m.reductionDone = true;
    m.reducedVertices.resize(100);
    // Builds a reduced mesh of the given triangle count whose indices all name vertex 0 and whose
    // single batch spans the whole buffer. The triangle count is then the one thing that can be
    // wrong. The second argument of the check is the triangle count before the reduction.
    const auto withTriangles = [&](std::size_t triangles) {
        m.reducedIndices.assign(triangles * 3, 0);
        m.reducedBatches = {{0, static_cast<std::uint32_t>(triangles * 3), 0}};
        return reducedMeshProblem(m, 28'800);
    };
    // Half of the 28,800 triangles is the most that may remain; one more already counts as a token
    // reduction.
    EXPECT_EQ(withTriangles(14'400), QString());
    EXPECT_EQ(withTriangles(14'401), QStringLiteral("The reduced mesh removed only a token number of triangles."));
    EXPECT_EQ(withTriangles(28'800), QStringLiteral("The reduced mesh did not remove any triangles."));
    // Called here to refill the mesh with 100 valid triangles; its result is not needed. The cases
    // after it damage one part at a time.
    withTriangles(100);
    m.reducedBatches.clear();
    EXPECT_EQ(reducedMeshProblem(m, 28'800), QStringLiteral("The reduced mesh lost its material batches."));
    // One batch of 3 indices leaves the other 297 undrawn.
    m.reducedBatches = {{0, 3, 0}};
    EXPECT_EQ(reducedMeshProblem(m, 28'800), QStringLiteral("The reduced mesh batches do not cover its index buffer."));
    m.reducedBatches = {{0, 300, 0}};
    // With 100 vertices the highest valid index is 99, so 100 is the first one out of range.
    m.reducedIndices[5] = 100;
    EXPECT_EQ(reducedMeshProblem(m, 28'800),
              QStringLiteral("The reduced mesh references a vertex it does not contain."));
    m.reductionDone = false;
    EXPECT_TRUE(reducedMeshProblem(m, 28'800).startsWith(QStringLiteral("A heavy imported model has no reduced mesh")));
}

// --- 3D Quick Clip ------------------------------------------------------------------------------------------

TEST(QuickClipRules, CleanRingAndShapeStatistics)
{
    const std::vector<QPointF> triangle{{0, 0}, {0.5, 0.5}, {100, 0}, {100, 100}, {0.6, 0.4}};
    const std::vector<QPointF> clean = cleanQuickClipRing(triangle);
    ASSERT_EQ(clean.size(), 3u) << "a point 1 px from the last and a last point on the first are dropped";
    const QuickClipShape polygon = quickClipShape(clean, true);
    EXPECT_EQ(polygon.vertices, 3);
    // Half of 100 by 100. The area is given for polygons; the rectangle below reports 0 although
    // its outline encloses 1000.
    EXPECT_DOUBLE_EQ(polygon.areaPx2, 5000.0);
    const QuickClipShape rectangle = quickClipShape({{0, 0}, {50, 0}, {50, 20}, {0, 20}}, false);
    EXPECT_EQ(rectangle.vertices, 4);
    EXPECT_DOUBLE_EQ(rectangle.areaPx2, 0.0);
    // Points that all lie within a pixel of the first collapse into it, and what remains is too
    // little for a shape.
    EXPECT_EQ(cleanQuickClipRing({{5, 5}, {5, 5}, {5.5, 5}, {5, 5.5}}).size(), 1u);
    EXPECT_EQ(quickClipShape({{5, 5}}, true).vertices, 0);
}

TEST(QuickClipRules, MapRingLiesOnThePlaneAndRefusesOutlinesOffTheGround)
{
    std::vector<QPointF> ring;
    const FrameCamera c = topDown();
    const std::vector<QPointF> screen{widgetOf(c, 10, 10, 0), widgetOf(c, 30, 10, 0), widgetOf(c, 30, 25, 0)};
    // Looking straight down, the plane height of 100 does not change x and y, so the ring returns
    // to the positions the screen points were made from.
    ASSERT_EQ(quickClipMapRing(c, screen, 100.0, ring), MapRingStatus::Ok);
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_NEAR(ring[1].x(), 30.0, 1e-4);
    EXPECT_NEAR(ring[2].y(), 25.0, 1e-4);

    // Oblique: the plane height decides where the ring lands.
    const FrameCamera o = oblique();
    const std::vector<QPointF> low{{150, 350}, {250, 350}, {200, 300}};
    std::vector<QPointF> at0, at100;
    // A lower plane is met further along the slanted ray, so the same outline lands further north
    // on the plane at -100 than on the one at 0.
    ASSERT_EQ(quickClipMapRing(o, low, 0.0, at0), MapRingStatus::Ok);
    ASSERT_EQ(quickClipMapRing(o, low, -100.0, at100), MapRingStatus::Ok);
    EXPECT_GT(std::abs(at0[0].y() - at100[0].y()), 1.0);
    // The top of the picture looks above the horizon: the ring would fold
    // behind the eye, so nothing is selected.
    const std::vector<QPointF> high{{150, 350}, {250, 350}, {200, 5}};
    EXPECT_EQ(quickClipMapRing(o, high, 0.0, ring), MapRingStatus::OffGround);
    // The vector still held the three points of the first call. A refused outline must clear it,
    // or a caller could clip with the previous ring.
    EXPECT_TRUE(ring.empty());

    // A horizontal orthographic view: rays parallel to the ground.
    FrameCamera side = c;
    side.modelView = narrowMatrix(lookAtMatrix({0, -5, 0}, {0, 0, 0}, {0, 0, 1}));
    EXPECT_EQ(quickClipMapRing(side, screen, 0.0, ring), MapRingStatus::Parallel);
    // Two points enclose nothing. A camera without matrices gives the same status, since no
    // outline can be mapped.
    EXPECT_EQ(quickClipMapRing(c, {screen[0], screen[1]}, 0.0, ring), MapRingStatus::NoShape);
    FrameCamera none = c;
    none.matricesValid = false;
    EXPECT_EQ(quickClipMapRing(none, screen, 0.0, ring), MapRingStatus::NoShape);
}

TEST(QuickClipRules, SelectionKeepsVisiblePointsByTheClipEnginesTest)
{
    QtSceneModel model;
    model.source_paths = {"a.las", "b.las"};
    // Points 0, 1, 2 and 5 lie in the square used below, points 3 and 4 outside it.
    const float coords[][2] = {{1, 1}, {5, 5}, {9, 9}, {15, 5}, {5, 15}, {6, 4}};
    for (const auto& c : coords) {
        Point p;
        p.x = c[0];
        p.y = c[1];
        model.points.push_back(p);
    }
    model.points[5].source_index = 1;
    const std::vector<QPointF> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    QuickClipSelection in = quickClipSelect(model, square, true);
    EXPECT_EQ(in.points.size(), 4u);
    EXPECT_EQ(in.insideCount, 4);
    // The inside count does not depend on which side is kept: it stays 4 while the two outside
    // points are selected.
    QuickClipSelection out = quickClipSelect(model, square, false);
    EXPECT_EQ(out.points.size(), 2u);
    EXPECT_EQ(out.insideCount, 4);

    // A hidden source and a class filter hide points from both modes.
    model.set_source_enabled(1, false);
    // Point 5 is now hidden by its source and point 0 by its class, which leaves points 1 and 2
    // inside. The outside points are untouched.
    model.points[0].classification = 7;
    model.filterMode = 1;
    model.classVisible[7] = false;
    in = quickClipSelect(model, square, true);
    EXPECT_EQ(in.points.size(), 2u);
    EXPECT_EQ(in.insideCount, 2);
    out = quickClipSelect(model, square, false);
    EXPECT_EQ(out.points.size(), 2u);

    // Heights shown: points without a valid height are not selected.
    model.heightAboveGroundCloud = true;
    model.normalizedDisplay = true;
    // One bit per point, the lowest for point 0. Bit 1 is clear, so the point at (5, 5) has no
    // valid height and (9, 9) is the one left inside.
    model.visibility_mask = {0b111101};
    in = quickClipSelect(model, square, true);
    ASSERT_EQ(in.points.size(), 1u);
    EXPECT_EQ(in.points[0].x, 9.0f);

    // A ring far from every point keeps every visible point outside it.
    model.visibility_mask.clear();
    out = quickClipSelect(model, {{100, 100}, {110, 100}, {110, 110}}, false);
    // With an empty mask point 1 counts again, so points 1 to 4 are selected; the hidden source
    // and class still keep points 5 and 0 out.
    EXPECT_EQ(out.points.size(), 4u);
    EXPECT_EQ(out.insideCount, 0);
    // A ring with fewer than three vertices selects nothing.
    EXPECT_TRUE(quickClipSelect(model, {{0, 0}, {10, 0}}, true).points.empty());
}

TEST(QuickClipRules, LogLines)
{
    const QuickClipShape shape{3, 1234.56};
    const std::vector<QPointF> ring{{1.234, 5.678}, {2, 3}, {9.999, -3.456}};
    // The time is rounded to whole milliseconds, so 4.6 becomes 5.
    EXPECT_EQ(quickClipTimingLine(37657, 120, 120, 3, 4.6),
              QStringLiteral("3D Quick Clip timing | resident=37657 | inside=120 | selected=120 | ring_vertices=3 | "
                             "select=5 ms"));
    // The ring is shortened to its first and last vertex with two decimals, so (2, 3) does not
    // appear and 9.999 reads 10.00. Here the outside is kept, hence 37657 - 120 = 37537 selected.
    EXPECT_EQ(quickClipSummaryLine(true, shape, 37657, 120, 37537, ring),
              QStringLiteral("3D Quick Clip | mode=polygon | vertices=3 | area_px2=1234.6 | resident=37657 | "
                             "inside=120 | selected=37537 | map_ring=[1.23,5.68 .. 10.00,-3.46]"));
    // An empty ring has no first or last vertex to read and is written as zeros.
    EXPECT_EQ(quickClipSummaryLine(false, {4, 0}, 5, 0, 0, {}),
              QStringLiteral("3D Quick Clip | mode=rectangle | vertices=4 | area_px2=0.0 | resident=5 | inside=0 | "
                             "selected=0 | map_ring=[0.00,0.00 .. 0.00,0.00]"));
}

} // namespace
} // namespace tarvik
