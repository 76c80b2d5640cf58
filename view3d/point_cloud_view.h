#pragma once
// TarvikPointCloudView: the 3D view of the main window, one OpenGL widget
// over the shared scene model. This file holds the view object itself: its
// callbacks to the main window, the orbit camera and the operations the rest
// of the program calls, the reduced-detail clocks that follow an interaction,
// the OpenGL set-up and teardown, the navigation panel (compass rose, view
// cube, view toolbar, appearance panel), wheel zoom and layer drops.
//
// The camera formulas live in camera_math.h as plain values; the cube and
// rose widgets in navigation_overlays.h; the instanced box program in
// box_renderer.h. The frame itself (paintGL) runs the stages of
// frame_composition.h in order: reset and clear, background, scene bounds and
// camera, terrain and layers, points, trees, 3D overlays, and the screen
// overlay pass of screen_overlay.h. What the terrain, layer, point and tree
// stages draw is added by that code through the stage seams marked below.
//
// Everything runs on the GUI thread; callbacks run synchronously inside the
// operation that fires them, and an empty callback is skipped.

#include <QElapsedTimer>
#include <QHash>
#include <QOpenGLBuffer>
#include <QOpenGLWidget>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "lod/point_lod_index.h"
#include "lod/point_vertex_fill.h"
#include "lod/prebuilt_point_lod.h"
#include "lod/progressive_point_order.h"
#include "pointcloud/point.h"
#include "view3d/birds.h"
#include "view3d/box_renderer.h"
#include "view3d/camera_math.h"
#include "view3d/forest_gpu.h"
#include "view3d/forest_renderer.h"
#include "view3d/frame_composition.h"
#include "view3d/point_buffer.h"
#include "view3d/picking.h"
#include "view3d/point_detail.h"
#include "view3d/screen_overlay.h"
#include "view3d/walk_mode.h"

class QCheckBox;
class QFrame;
class QMenu;
class QOpenGLContext;
class QOpenGLFramebufferObject;
class QOpenGLFunctions_2_1;
class QOpenGLShaderProgram;
class QSurfaceFormat;
class QTimer;
class QVariantAnimation;
class QToolButton;

namespace tarvik {

class QtSceneModel;
struct TarvikTreeAttribute;
class ViewCubeWidget;
class CompassRoseWidget;

// Whether an OpenGL context of the default surface format can be made on this
// platform (asked once per process). Without one the view must stay hidden: a
// shown OpenGL widget would make its window composite through OpenGL.
bool tarvikOpenGLAvailable();

// The repaint interval of animated scene content (birds, forest) after a
// frame of `lastFrameMs`: 4 frames, within 50..250 ms; changes of 10 ms or
// less keep `currentMs`.
int tarvikAnimationInterval(double lastFrameMs, int currentMs);

// Whether the settle shot scheduled after a camera-animation frame repaints:
// when the settle clock is not running, or its last restart (the latest
// frame of the burst) lies at least 250 ms back. Earlier frames' shots of a
// burst thus find the clock too young and only the last one repaints.
bool tarvikSettleRepaintDue(bool settleClockValid, std::int64_t msSinceRestart);

// Whether the drag-end shot after a mouse release may end the drag: only when
// none of the left, right and middle buttons is held by then.
bool tarvikDragEndDue(Qt::MouseButtons held);

// Loads a picture into a new 2D texture of the current context (8-bit RGBA,
// rows flipped for OpenGL, linear filtering, clamped at the edges); 0 when the
// file does not load or no context is current.
unsigned int tarvikLoadSkyTexture(const QString& path);

// Draws a quad with texture coordinates 0..1 over the whole viewport under
// identity projection and model-view matrices (both restored afterwards),
// coloured `bottom` along its lower edge and `top` along its upper one; the
// caller binds any texture and program.
void tarvikDrawScreenQuad(QOpenGLFunctions_2_1& fixed, const QColor& bottom = Qt::white,
                          const QColor& top = Qt::white);

class TarvikPointCloudView : public QOpenGLWidget {
public:
    TarvikPointCloudView(std::shared_ptr<QtSceneModel> model, QWidget* parent);
    ~TarvikPointCloudView() override;

    // What the screen overlay pass is given for a frame with these bounds:
    // the view's size, camera and tool state, and the metres one local unit
    // measures (from the scene's CRS), which the scale bar is labelled in.
    ScreenOverlayInputs screenOverlayInputs(const SceneBounds& bounds) const;

    // --- Callbacks to the main window -------------------------------------------------
    std::function<void(bool walking)> onWalkModeChanged;
    std::function<void(double offsetMetres)> onForesterHeightChanged;
    std::function<void(const QString& kind, int index)> onLayerDropped;
    std::function<void()> onCameraChanged;
    std::function<void(unsigned treeId)> onTreePicked;
    std::function<void(const QString& text)> onStatusMessage;
    std::function<void(std::vector<Point> points)> onQuickClipPoints;
    std::function<void(std::vector<QPointF> ring, bool keep)> onQuickClipRing;

    // --- Construction and layout ------------------------------------------------------
    // Builds the panel once (nothing when the compass already exists).
    void buildNavigationPanel();
    // Places the panel widgets; after every resize and panel change.
    void positionOverlays();

    // --- Camera operations ------------------------------------------------------------
    CameraView cameraState() const;
    void setCameraState(const CameraView& view, bool animationFrame = false);
    void setFlyCamera(const Vec3& eye, const Vec3& target, bool animationFrame = false);
    void endFlyCamera();
    void centrePivotOnData();
    // After the displayed sources changed: the orbit turns about the middle
    // of the points now shown, which moves to the picture centre; direction
    // and zoom stay. Nothing in walk mode, with the fly camera or when no
    // resident point is shown.
    void centrePivotOnDisplayedPoints();
    void resetCamera();
    void zoomIn();
    void zoomOut();
    void panByPixels(float dx, float dy);
    void orbitBy(float dYaw, float dPitch);
    void setViewDirection(float yaw, float pitch);
    // The 350 ms eased turn; nothing in walk mode.
    void animateViewDirection(float yaw, float pitch);
    void setHeadingFromCompass(double heading);
    // Looks at a rectangle given by two corners in any order; an empty range
    // in x or y does nothing.
    void focusOnExtent(double x1, double y1, double x2, double y2);
    // The square around the pivot that the streaming refresh loads at full
    // density (min x, min y, max x, max y).
    std::array<double, 4> focusWindow() const;
    // The ground rectangle the last frame showed; false before the first frame.
    bool visibleGroundFootprint(std::array<double, 4>& rectangle) const;
    // The pick ray through a widget position (pixels from the top left) by the
    // last frame's matrices, in normalised coordinates; false before the first
    // frame.
    bool pickRayAt(QPointF widgetPosition, Vec3& origin, Vec3& direction) const;

    // Restarts the settle clock of camera animations; a full-detail repaint
    // follows 300 ms after the last of a burst of moves.
    void noteCameraInteraction();
    std::int64_t settleRepaintCount = 0; // settle shots that repainted (read by tests)
    // The deferred work of a mouse release, for the mouse handlers: 650 ms
    // later, when no button is held, the drag and press flags end and the
    // view repaints, which keeps the pivot marker and the pan cross on screen
    // briefly after a drag.
    void scheduleDragEnd();
    // Tells onTreePicked about a picked tree once the event loop runs, after
    // the release that picked it has been handled.
    void scheduleTreePicked(unsigned treeId);

    // --- Picking (view_mouse.cpp; the rules are in picking.h) -------------------------
    // The recorded camera of the last frame with the widget's size.
    FrameCamera frameCamera() const;
    // The point under a widget position: outside measure modes the nearest
    // drawn pixel's depth (pickedPointIndex -1), else, or when no pixel is
    // drawn there, the resident point nearest to the pixel's ray.
    bool pickPoint(QPoint position, Vec3& picked);
    bool cameraEye(Vec3& eye) const;
    std::vector<TreePickTarget> treePickTargets(std::uint32_t filter);
    bool pickTree(QPoint position, std::uint32_t& treeId, bool* hasMetrics = nullptr);
    bool isTreeBoxInView(double x, double y, double z, double halfWidth, double height) const;
    bool projectToWidgetPixels(double x, double y, double z, std::array<double, 2>& position) const;
    // Unmarks the picked tree when `treeId` is 0 or the marked one.
    void clearPickHighlight(std::uint32_t treeId);
    // Centre, ground and radius of the marker of the picked tree.
    bool pickHighlightGeometry(double& x, double& y, double& groundZ, double& radius);
    // After a right-button pan: the pivot moves to the middle of the picture.
    void recentrePivotAfterPan();
    // Whether the settle clock says a camera animation is still playing.
    bool recentlyInteractedNow() const;
    // The entries of the right-click menu.
    void populateContextMenu(QMenu& menu);

    // --- 3D Quick Clip ------------------------------------------------------------------
    void startQuickClipPolygon(bool keepInside);
    void startQuickClipRectangle(bool keepInside);
    void cancelQuickClip();
    // Ends the drawing: selects the points of the drawn shape, logs the two
    // information lines and fires onQuickClipRing and onQuickClipPoints.
    void finishQuickClip(const std::vector<QPointF>& screenRing, bool polygon);
    bool quickClipMapRing(const std::vector<QPointF>& screenRing, std::vector<QPointF>& mapRing);
    std::vector<Point> quickClipSelect(const std::vector<QPointF>& mapRing, bool keepInside);
    bool projectToWidget(double x, double y, double z, QPointF& position) const;
    double quickClipSelectMs = 0.0;
    std::int64_t quickClipInsideCount = 0;
    bool quickClipKeepInside = false;

    // --- Built-in check -----------------------------------------------------------------
    // Proves on a synthetic scene, without drawing, that a heavy model gets
    // a usable reduced mesh, that clicks pick the right tree with the right
    // metrics flag, that the marker sits on it and that the box-in-view test
    // keeps the trees of an overview and a walk camera. A failure writes one
    // sentence into `message` (may be null). The scene model is restored.
    bool runForestPickingCheck(QString* message);

    // --- Measuring starters -----------------------------------------------------------
    void startMeasureHeight();
    void startMeasureDistance();
    void startMeasureSlope();
    void startPickElevation();
    void cancelMeasure();

    // --- Navigation panel -------------------------------------------------------------
    void setViewCubeVisible(bool visible);
    bool isViewCubeVisible() const;
    void syncOverlayToggles();
    double compassHeading() const;
    QString viewCubeOrientationText() const;
    // View position of a cube face's centre (0..5), or of the ISO button (6).
    QPointF viewCubeFacePoint(int face) const;
    QPointF viewCubeDirectionPoint(const std::array<float, 3>& direction) const;

    // --- Walk mode (walk_mode.cpp) -------------------------------------------------------
    // Enters or leaves walk mode: entering stands the forester on the ground
    // below the pivot and gives the view the keyboard focus; leaving leaves
    // the pivot at the forester's eyes. Fires no callback.
    void setWalkMode(bool on);
    bool isWalking() const { return walkMode; }
    // Stands the forester at (x, y) facing `headingDegrees`, in walk mode;
    // false (and nothing changes) where no elevation is known.
    bool placeForesterAt(double x, double y, double headingDegrees);
    // Leaves walk mode and tells onWalkModeChanged (as Escape does).
    void stopWalk();
    struct WalkState {
        bool walking = false;
        double x = 0.0, y = 0.0, heading = 0.0;
    };
    WalkState walkState() const;
    // The forester's position, eye height and heading; false unless walking.
    bool walkState(double& x, double& y, double& eyeZ, double& heading) const;
    // The ground elevation, else the lowest resident point within 3 m.
    bool groundOrPointElevation(double x, double y, double& z);
    // The ground point under a widget pixel of the last frame.
    bool groundPointAtPixel(QPoint pixel, double& x, double& y);
    // The walking speed in metres per second, times the run factor when running.
    double walkSpeed(bool running) const;
    // 0 first person, 1 third person (the forester figure is drawn).
    void setWalkView(int view);
    void setWalkCameraDistance();
    void placeChaseCamera();
    void walkChaseClearance();
    void emitStatusMessage(const QString& text);
    // Slot of the 16 ms walk timer; walkStep advances the walk by `seconds`.
    void walkTick();
    void walkStep(double seconds);
    bool walkStemBlocked(double newX, double newY, double oldX, double oldY);
    // A fixed third-person pose at (0, 0) for screenshots of the built-in checks.
    void setupWalkTestPose(int pose, int body);
    // The resident points within 40 m of the forester (rebuilt after a 5 m
    // move or a change of the points), and the pixel size at one scene unit
    // of a point a third of the mean point spacing wide (0 without points).
    void walkNearPointIndices(std::vector<std::uint32_t>& indices);
    float walkPointSize(double sceneScale) const;
    // Walking or in the air: the frame counts as a moving one.
    bool isWalkerMoving() const;
    // Proves on a flat synthetic terrain that walking speed, jump time and
    // air movement do not depend on the step length, that Shift runs and
    // that the speed setting is the walking speed. The scene is restored.
    bool runWalkPhysicsCheck(QString* text);
    // Air time of one jump from the ground, stepped with `step` seconds.
    double jumpAirTime(double step);
    // The forester figure of the third-person view (forester_figure.cpp).
    void drawForesterFigure(double centreX, double centreY, double centreZ, double scale);

    // --- Birds (birds.cpp) --------------------------------------------------------------
    void drawBirds(double centreX, double centreY, double centreZ, double scale);
    void updateBirdFlightArea(double centreX, double centreY, double size);
    double birdPose(int index, double seconds, double& x, double& y, double& z, double& heading);
    // The ground under a bird: the ground surface, else 0 for heights above
    // ground, else the cloud's lowest elevation.
    double birdGroundAt(double x, double y);
    BirdFlightArea birdArea;
    std::size_t birdsDrawn = 0;   // birds of the last frame (read by tests)
    bool birdModelDrawn = false;  // they were drawn with a forest model

    // --- Statistics (read by the main window and the built-in checks) ------------------
    std::int64_t uploadCallCount = 0;
    std::int64_t lastDrawnPointCount = 0;
    std::int64_t lastPointDrawCalls = 0; // draw calls (or begin-end pairs) of the last frame's points
    double lastFrameMs = 16.67;     // last frame including its buffer swap
    std::int64_t frameStartNs = 0;  // steady clock at the start of the last frame
    bool framePending = false;      // the frame-swapped handler still has to measure it
    std::int64_t framesDrawn = 0;
    // Milliseconds of the six stages of the last profiled frame (start,
    // background and camera, terrain and layers, points, 3D overlays, screen
    // overlay); filled only while frames are profiled.
    std::array<double, kFrameStageCount> frameStageMs{};
    // Bounds of the displayed resident points, rebuilt when their key changes.
    DisplayedBoundsCache displayedBounds;

    // --- Layer resources ----------------------------------------------------------------
    QHash<std::uint64_t, unsigned int> rasterTextures; // raster-layer textures by layer key
    // Deletes every texture of rasterTextures and empties it; the context
    // must be current.
    void releaseTextures();
    BoxRenderer boxRenderer;
    unsigned int terrainBuffer = 0;        // vertex buffer of the terrain surface
    int terrainVertexCount = 0;            // vertices in terrainBuffer
    std::vector<double> terrainShapeKey;   // shape signature of the uploaded terrain
    std::vector<double> terrainColourKey;  // colour signature of the uploaded terrain
    std::int64_t terrainRebuildCount = 0;  // uploads of the terrain buffer (read by tests)

    // --- Virtual forest (forest_renderer.h, forest_gpu.h) ---------------------------------
    // Draws the placed models through the instanced program; false when it
    // cannot (no program, no models or placements, no OpenGL 3.3 functions),
    // and the frame then draws them from display lists. World positions reach
    // OpenGL as (position - centre) / scale.
    bool drawForest(double centreX, double centreY, double centreZ, double scale);
    // The base elevation of placement `index` (first tree record of its id,
    // else the placement rule); false for an index or model out of range.
    bool forestObjectBaseElevation(std::size_t index, double& z);
    // Base elevations of a placed tree (with the lowest ground sample found)
    // and of any other placed object.
    double treeBaseElevation(const TarvikTreeAttribute& tree, const ForestPlacement& placement,
                             const ForestModelAsset& asset, double* lowestGround = nullptr);
    double placementBaseElevation(const ForestPlacement& placement, const ForestModelAsset& asset);
    unsigned int forestTexture(const ForestModelAsset& asset, int materialIndex);
    void drawForestModelInstances(std::size_t modelIndex, const std::vector<ForestInstance>& list, bool reduced);
    bool bakeForestPicture(std::size_t modelIndex, ForestMeshEntry& entry);
    void drawForestPictures(std::size_t modelIndex, const std::vector<ForestInstance>& list);
    // The frame uniforms of the forest program (opacity, scene offset and
    // scale, both matrices); the program is bound.
    void applyForestFrameUniforms();
    // Teardown with the context current.
    void releaseForestDisplayLists();
    void releaseForestGpuResources();
    void releaseForestTextures();

    struct ForestDisplayList {
        unsigned int list = 0;
        std::uint64_t lastUse = 0;
    };
    QHash<QString, unsigned int> forestTextures;           // "path#material"
    QHash<QString, ForestDisplayList> forestDisplayLists;  // "path#rev=N#op=M"
    std::uint64_t forestDisplayListClock = 0;
    QHash<QString, ForestMeshEntry> forestMeshCache;       // by source path
    QHash<QString, std::vector<float>> forestInstanceUploads; // "path|full", "|lod", "|impostor"
    QOpenGLShaderProgram* forestProgram = nullptr;
    bool forestProgramReady = false;
    bool forestProgramFailed = false;
    std::vector<ForestBaseCacheEntry> forestBaseCache;
    std::array<double, 12> forestBaseSignature{};
    std::array<double, 3> forestFrameCentre{0.0, 0.0, 0.0};
    double forestFrameScale = 1.0;
    // Set by tree picking: the selected tree is drawn full and tinted.
    bool treeSelected = false;
    std::int32_t selectedTreeId = 0;
    // Seam filled by the code that owns it: the view's box visibility test
    // (empty: every box is in view).
    std::function<bool(double x, double y, double z, double halfWidth, double height)> treeBoxInView;
    // What the last frame drew (read by tests): instances at the full and
    // reduced levels and pictures, contact shadows, and the counters of
    // instance uploads, display-list compilations, fallback frames and bakes.
    std::array<std::size_t, 3> forestDrawCounts{0, 0, 0};
    std::size_t forestShadowCount = 0;
    std::int64_t forestInstanceUploadCount = 0;
    std::int64_t forestDisplayListCompileCount = 0;
    std::int64_t forestFallbackFrames = 0;
    std::int64_t forestPictureBakeCount = 0;
    std::size_t forestObjectsDrawn = 0; // placed objects the last frame drew
    std::size_t treeFormsDrawn = 0;     // trees drawn as tree forms

    std::shared_ptr<QtSceneModel> model;

    // --- Mouse state ------------------------------------------------------------------
    QPoint lastMousePos{0, 0};
    QPoint rightPressPos;
    bool rightDragMoved = false;
    QPoint leftPressPos;
    bool leftDragMoved = false;
    int overlayDrag = 0; // 0 none, 2 the scale bar, 3 the colour bar
    bool orbitDragging = false;
    // The eased turn in progress, if any. A direct camera change (compass,
    // orbit, pan, another turn) stops it, so its later steps do not take the
    // camera back.
    QPointer<QVariantAnimation> runningTurn;
    void stopRunningTurn();
    bool panDragging = false;
    bool rightPressActive = false;

    // --- Camera and the last frame ------------------------------------------------------
    OrbitCamera camera;
    std::array<float, 16> lastModelView{};
    std::array<float, 16> lastProjection{};
    std::array<int, 4> lastViewport{};
    bool matricesValid = false;
    Vec3 dataCentre{0.0, 0.0, 0.0};
    double dataScale = 1.0;

    // --- Measuring --------------------------------------------------------------------
    bool measureActive = false;
    int measureMode = 0; // 0 off, 1 height, 2 distance, 3 slope, 4 point information
    std::vector<Vec3> measurePoints;
    std::int64_t pickedPointIndex = -1;

    // --- Navigation panel ---------------------------------------------------------------
    CompassRoseWidget* compassRose = nullptr;
    ViewCubeWidget* viewCube = nullptr;
    QFrame* appearancePanel = nullptr;
    QCheckBox* edlCheckBox = nullptr;
    QToolButton* edlButton = nullptr;
    QFrame* viewToolbar = nullptr;
    QToolButton* walkButton = nullptr;
    QCheckBox* viewCubeOption = nullptr;

    // --- Point buffers and detail (filled by the point buffer code) ---------------------
    QOpenGLBuffer pointBuffer{QOpenGLBuffer::VertexBuffer};
    QOpenGLBuffer progressiveBuffer{QOpenGLBuffer::VertexBuffer};
    bool pointBufferReady = false;
    bool pointBufferFailed = false;
    // The context's GL_RENDERER text, and the points a draw call hands to it
    // before the view waits for the chunk before (point_draw_chunks.h; 0: the
    // frame in one call). Set with each new context.
    QString rendererName;
    std::uint64_t pointDrawChunk = 0;
    PointLodIndex lodIndex;
    ProgressivePointOrder pointOrder;
    PointBudgetSettings budgetSettings;
    bool progressiveBufferValid = false;
    std::int64_t progressiveCount = 0;
    bool pointsDirty = true;                    // the orders must be rebuilt at the next upload
    std::shared_ptr<PrebuiltPointLod> pendingLod; // orders built off the GUI thread
    std::vector<PointVertex> pointVertices;     // staging copy, released after each upload
    std::vector<std::uint32_t> visibleIndices;  // visible points while some sources are hidden
    bool usingVisibleSubset = false;
    std::int64_t uploadCount = 0;               // successful vertex fills
    VisibleSampleCache sampleCache;
    std::array<double, 3> displayShift{0.0, 0.0, 0.0};
    PointUploadSignature uploadSignature;
    double lastOrderBuildMs = 0.0;
    std::int64_t orderBuildCount = 0;           // rebuilds of the level-of-detail orders
    double lastUploadMs = 0.0;
    PointDetailState detail;                    // frame-to-frame detail feedback
    // Drawing paths.
    int edlPassCount = 0;
    int edlSkippedCount = 0;
    QOpenGLShaderProgram* pointProgram = nullptr;
    bool pointProgramTried = false;
    bool pointProgramFailed = false;
    QOpenGLFramebufferObject* edlFramebuffer = nullptr;
    QOpenGLShaderProgram* edlPointProgram = nullptr;
    QOpenGLShaderProgram* edlPostProgram = nullptr;
    bool edlTried = false;
    bool edlFailed = false;
    // Test hooks: make the eye-dome programs fail to build, or the vertex
    // buffer fail to bind, so the fallbacks can be checked.
    bool forceEdlShaderFailure = false;
    bool forcePointBufferFailure = false;
    // A camera animation is playing (its frames keep this true).
    bool recentlyInteracted = false;

    // --- Point buffer operations ---------------------------------------------------------
    // Rebuilds the orders when needed and uploads the vertices coloured over
    // [low, high]; false when nothing could be uploaded.
    bool uploadPointBuffer(double low, double high);
    // The next frame uploads again (the points show something else now).
    void invalidatePointBuffer();
    // Hands over orders built off the GUI thread for the points about to be shown.
    void setPendingLod(std::shared_ptr<PrebuiltPointLod> lod);
    // The resident points were replaced or reordered: rebuild orders and buffer.
    void markPointsDirty();
    bool pointBufferCurrent() const;
    // Budget of camera-animation frames out of `total` points.
    std::uint64_t animationPointBudget(std::uint64_t total) const;
    std::vector<std::uint32_t> sampleVisibleIndices(std::uint64_t drawCount, std::uint64_t total);

    // --- Interaction clocks -------------------------------------------------------------
    QElapsedTimer interactionClock;
    std::int64_t lastCameraMoveMs = 0;
    QElapsedTimer animationClock;
    std::int64_t lastAnimationMoveMs = 0;
    QElapsedTimer interactionSettleClock;

    // --- Walk -----------------------------------------------------------------------
    bool walkMode = false;
    int walkView = 1;                  // 0 first person, 1 third person
    double foresterHeightOffset = 0.0; // metres, [-100, 300]
    QTimer* walkTimer = nullptr;
    QElapsedTimer walkClock;
    double walkSpeedMps = 1.6; // "walk/speedMps", 0.3..8
    int walkBody = 0;          // "walk/body", 0..1
    int walkSkinTone = 1;      // "walk/skinTone", 0..2
    double walkEyeHeightM = 1.7;
    double thirdPersonDistance = 5.5; // metres
    double runFactor = 2.3;
    double jumpHeightM = 0.42;
    double airControl = 0.35;
    bool foresterPlaced = false;
    double foresterX = 0.0;
    double foresterY = 0.0;
    double foresterEyeZ = 0.0;
    double foresterHeadingDeg = 0.0; // clockwise from +Y
    double groundEyeZ = 0.0;
    double jumpBaseZ = 0.0;
    double jumpHeight = 0.0;
    double verticalSpeed = 0.0; // frame units per second, up
    bool airborne = false;
    bool walkMoving = false;
    double walkPhase = 0.0;
    bool walkRunHeld = false; // Shift came with the last walk key
    std::set<int> heldWalkKeys;
    Vec3 chaseEye{0.0, 0.0, 0.0};
    Vec3 chaseTarget{0.0, 0.0, 0.0};
    bool chaseValid = false;
    bool chaseRecentring = false;
    std::vector<WalkStem> walkStems;
    std::unordered_map<std::int64_t, std::vector<int>> walkStemGrid;
    std::uint64_t walkStemKey = 0;
    bool walkStemsBuilt = false;
    std::vector<std::uint32_t> walkNearIndices;
    const void* walkNearData = nullptr;
    std::size_t walkNearSize = 0;
    double walkNearX = 0.0;
    double walkNearY = 0.0;

    // --- Timers -------------------------------------------------------------------------
    QElapsedTimer sceneClock;
    QTimer* animationTimer = nullptr;
    QTimer* tickTimer = nullptr;
    QElapsedTimer tickClock;
    std::int64_t lastTickMs = 0;

    // --- Quick Clip outline (filled by the 3D Quick Clip tool) ---------------------------
    bool quickClipPolygonMode = false;
    bool quickClipRectangleMode = false;
    bool quickClipDragging = false;
    std::vector<QPointF> quickClipVertices; // widget pixels
    QPointF quickClipRectStart;
    QPointF quickClipRectEnd;

    // --- Background pictures ---------------------------------------------------------------
    unsigned int skyTexture = 0;
    unsigned int skySunsetTexture = 0;
    unsigned int customBackgroundTexture = 0; // the user's picture; 0 = none
    QString customBackgroundPath;             // the path that texture was loaded from

    // The camera is moving when the last move is younger than `windowMs`.
    bool cameraMovedWithin(std::int64_t windowMs) const;
    bool pointsMovedWithin(std::int64_t windowMs) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;

private:
    void stampBoth();
    void stampPoints();
    // Restarts the level-of-detail schedule and requests a repaint.
    void restartDetail();
    void repaintAfter(int ms);
    void cameraChanged();
    void startMeasure(int mode);
    // Sets the projection and model-view of the frame and records them.
    void applyCamera(const SceneBounds& bounds);
    // Reloads the user's background picture when its path changed.
    void refreshCustomBackground();
    // The background after the clear, drawn before any camera is set.
    void drawBackground();

    // --- Stage seams of the frame: each runs inside a frame with bounds, the
    // camera applied and blending on, and draws in the normalised frame.
    // Terrain, raster, vector and voxel layers (the DTM may be exchanged with
    // the ground surface while it runs).
    void drawTerrainAndLayers(const FrameContext& frame);
    // The point buffer through the chosen drawing path, coloured over [low, high].
    void drawPoints(const FrameContext& frame, double low, double high);
    // The realistic forest and the simple trees; `cameraMoving` leaves out
    // crown shadows.
    void drawTrees(const FrameContext& frame, bool cameraMoving);
    // Birds, the walker figure, the pick highlight and the pivot gizmo.
    void drawSceneOverlays(const FrameContext& frame);
    // The orbit pivot's three rings while orbiting, and the ring around the
    // picked tree's foot (normalised frame of `frame`).
    void drawPivotGizmo(const FrameContext& frame);
    void drawPickHighlight(const FrameContext& frame);
    // A left press in a measure mode: picks the next measure point.
    void measureClick(QPoint position);
    // The left release of a click on the scene: marks the tree under it.
    void treeClick(QPoint position);
    void saveWalkSettings();
    // Walk helpers: one metre in frame units, the walk timer's start, a jump
    // as Space starts one, and the forester back on the check's ground.
    double walkMetre() const;
    void startWalkTimer();
    void startJump();
    void resetWalkerForCheck();

    // Point drawing paths; the first two return false when the next must draw.
    bool drawPointsEdl(const Vec3& centre, double scale, double low, double high);
    bool drawPointsShader(const Vec3& centre, double scale, double low, double high);
    void drawPointsFixed(const Vec3& centre, double scale, double low, double high);
    bool tarvikPointShaderProgram();
    bool tarvikEdlPrograms();
    bool ensureEdlFramebuffer();
    // The draw count of a shader (or eye-dome) frame and the matching inputs.
    std::uint64_t decideDrawCount(bool shaderPath);
    // Deletes the programs and framebuffer of the point paths (context current).
    void releasePointPathResources();

    // The screen overlay pass over the finished picture.
    void paintScreenOverlayPass(const SceneBounds& bounds);
    void releaseContextResources();
    void onAnimationTick();
    void onFrameSwapped();
};

} // namespace tarvik
