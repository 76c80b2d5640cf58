/*
 * Turns one dark base sheet into the sheet of a named theme, and keeps the flag that tells
 * painting code whether a light theme is on. A sheet is built as text: the base rules are joined,
 * their hex colours are swapped in one pass through a table or a colour function, light themes get
 * extra rules, and the check-mark path goes in last. tarvikApplyTheme sets the flag and installs
 * the result; tarvikRecolorIconForTheme reads that flag, so icons recoloured before a theme is
 * applied come out for the dark look. Storing the chosen name in the settings is a separate step
 * that applies nothing.
 */
#include "app/theme.h"

#include <algorithm>

#include <QApplication>
#include <QColor>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <QWidget>

#include "app/resource_lookup.h"

namespace tarvik {
namespace {

// False until tarvikApplyTheme first runs, and written only there. A plain bool without
// synchronisation, so a read on another thread must not overlap a theme change.
bool g_lightThemeActive = false;

// One rule group per line; the colour tables below refer to these lines.
const char* const kBaseSheetLines[] = {
    "QMainWindow,QWidget{background:#202327;color:#d9dee5;font-size:10pt;}",
    "QMenuBar{background:#181a1d;border-bottom:1px solid #34383e;padding:2px;}",
    "QMenuBar::item{padding:6px 10px;background:transparent;} QMenuBar::item:selected{background:#30353b;}",
    "QMenu{background:#24282d;border:1px solid #434951;} QMenu::item{padding:7px 28px 7px 22px;} "
    "QMenu::item:selected{background:#38536f;}",
    "QToolBar{background:#24272b;border:0;border-bottom:1px solid #383d43;spacing:3px;padding:4px;} "
    "QToolBar::separator{background:#454b52;width:1px;margin:4px 5px;}",
    "QToolButton{background:transparent;border:1px solid transparent;border-radius:3px;padding:4px 7px;"
    "min-width:54px;} QToolButton:hover{background:#333941;border-color:#46505a;} "
    "QToolButton:pressed{background:#3b5f82;}",
    "QDockWidget{color:#e5e8ec;font-weight:600;} QDockWidget::title{background:#1b1e22;border:1px solid "
    "#34383e;padding:6px 8px;text-align:left;}",
    "QTreeWidget,QListWidget,QTableWidget,QPlainTextEdit,QLineEdit,QComboBox,QDoubleSpinBox,QSpinBox{"
    "background:#1c1f23;border:1px solid #373c42;color:#d8dde4;selection-background-color:#355b7e;"
    "selection-color:white;gridline-color:#363b41;} QTreeWidget,QListWidget,QTableWidget,QTableView,"
    "QListView{alternate-background-color:#1c1f23;}",
    "QTreeWidget::item{padding:3px;} QTreeWidget::item:hover{background:#292f35;}",
    "QHeaderView::section{background:#292d32;color:#cfd5dc;border:0;border-right:1px solid #3a4046;"
    "border-bottom:1px solid #3a4046;padding:5px;}",
    "QPushButton{background:#30353b;border:1px solid #464d55;border-radius:3px;padding:6px 10px;} "
    "QPushButton:hover{background:#3a424a;} QPushButton:pressed{background:#355b7e;}",
    "QProgressBar{background:#17191c;border:1px solid #3b4148;border-radius:2px;text-align:center;} "
    "QProgressBar::chunk{background:#4b82b4;}",
    "QStatusBar{background:#191b1e;border-top:1px solid #353a40;color:#c8ced6;} QStatusBar::item{border:0;}",
    "QSplitter::handle{background:#30343a;} QSplitter::handle:hover{background:#4b5560;}",
    "QCheckBox{spacing:7px;}",
    "QCheckBox::indicator{width:15px;height:15px;border:1px solid #8b949e;border-radius:2px;"
    "background:transparent;}",
    "QCheckBox::indicator:hover{border:1px solid #a7b0b9;background:transparent;}",
    "QCheckBox::indicator:checked{border:1px solid #8b949e;background:transparent;"
    "image:url(:/tarvik/icons/checkmark.png);}",
    "QCheckBox::indicator:checked:hover{border:1px solid #b5bdc6;background:transparent;"
    "image:url(:/tarvik/icons/checkmark.png);}",
    "QLabel{background:transparent;}",
    "QLabel#TarvikFlowLegend{color:#b9c3cc;padding:2px 6px;}",
    "QLabel#TarvikFlowProgressStatus{background:#171b20;border:1px solid #3a434c;border-radius:4px;"
    "color:#d7e0e7;padding:6px 9px;}",
    "QListWidget#TarvikFlowToolList{background:#171b20;color:#e7edf3;border:1px solid #343b43;}",
    "QListWidget#TarvikFlowToolList::item{padding:6px 5px;margin:1px 0;border-radius:2px;color:#e7edf3;}",
    "QListWidget#TarvikFlowToolList::item:selected{background:#24547a;color:white;border:1px solid #3f7fae;}",
    "QListWidget#TarvikFlowToolList::item:hover{background:#2a333c;}",
    "QListWidget#TarvikFlowToolList::item:disabled{color:#8c97a2;background:#1c2127;}",
    "QWidget#SceneViewHeader{background:#20262c;border-bottom:1px solid #46515b;}",
    "QWidget#ConsoleNativeStyleHeader{background:#202328;border:0px;border-bottom:1px solid #343a40;}",
};

// Base colour, its replacement in the dark surface map (null: not in that
// map) and in the light map (null: not in that map).
struct SurfaceColour {
    // Lower case, because substitute lowers a colour before it looks it up; an upper-case key
    // would never be found.
    const char* base;
    const char* dark;
    const char* light;
};

// A colour of the base sheet that has no row here or in kAccentColours passes through the table
// themes unchanged. A null keeps the base colour for that side only: "#d9dee5" stays as pale text
// on dark surfaces but becomes "#1f2328" on light ones.
const SurfaceColour kSurfaceColours[] = {
    {"#202327", "#2a2b2f", "#f4f5f7"}, {"#d9dee5", nullptr, "#1f2328"}, {"#181a1d", "#1f2023", "#eceef1"},
    {"#34383e", "#3c3d42", "#cdd2d8"}, {"#30353b", "#3b3c41", "#e6e9ed"}, {"#24282d", "#2f3034", "#ffffff"},
    {"#434951", "#4c4d52", "#c3c9d1"}, {"#24272b", "#2e2f33", "#eef0f3"}, {"#383d43", "#414247", "#cdd2d8"},
    {"#454b52", "#4e4f54", "#c3c9d1"}, {"#333941", "#3f4045", "#dde3ea"}, {"#46505a", "#525358", "#b6bec8"},
    {"#e5e8ec", nullptr, "#1f2328"},   {"#1b1e22", "#222326", "#e4e7eb"}, {"#1c1f23", "#232427", "#ffffff"},
    {"#373c42", "#404146", "#c3c9d1"}, {"#d8dde4", nullptr, "#1f2328"},   {"#363b41", "#3e3f44", "#dde1e6"},
    {"#292f35", "#35363a", "#e3e8ee"}, {"#292d32", "#333438", "#e9ecef"}, {"#cfd5dc", nullptr, "#2c3238"},
    {"#3a4046", "#434449", "#cdd2d8"}, {"#464d55", "#505156", "#bfc5cd"}, {"#3a424a", "#45464b", "#dce1e7"},
    {"#17191c", "#1e1f22", "#ffffff"}, {"#3b4148", "#45464b", "#c3c9d1"}, {"#191b1e", "#202124", "#e9ebee"},
    {"#353a40", "#3d3e43", "#cdd2d8"}, {"#c8ced6", nullptr, "#3a4048"},   {"#30343a", "#3a3b40", "#d5dae0"},
    {"#4b5560", "#57585d", "#a9b2bd"}, {"#8b949e", nullptr, "#7a838e"},   {"#a7b0b9", nullptr, "#5d6670"},
    {"#b5bdc6", nullptr, "#4d5560"},   {"#b9c3cc", nullptr, "#4d5560"},   {"#171b20", nullptr, "#ffffff"},
    {"#3a434c", nullptr, "#c3c9d1"},   {"#d7e0e7", nullptr, "#1f2328"},   {"#e7edf3", nullptr, "#1f2328"},
    {"#343b43", nullptr, "#cdd2d8"},   {"#24547a", nullptr, "#3b78b0"},   {"#3f7fae", nullptr, "#2f6696"},
    {"#2a333c", nullptr, "#e3e8ee"},   {"#1c2127", nullptr, "#eef0f3"},   {"#20262c", "#2e2f33", "#e9ecef"},
    {"#46515b", "#505156", "#c3c9d1"}, {"#202328", "#2a2b2f", "#eef0f3"}, {"#343a40", "#3c3d42", "#cdd2d8"},
};

// The four accent blues and their replacements per theme.
struct AccentColour {
    const char* base;
    const char* studioDark;
    const char* studioLight;
    const char* light;
};

// There is no column for "Dark Gray", which therefore keeps the base blues. The last row maps
// "#4b82b4" to itself for "Light", so that theme keeps the base accent.
const AccentColour kAccentColours[] = {
    {"#38536f", "#8f5523", "#f6d3b1", "#dbe8f5"},
    {"#3b5f82", "#b8681f", "#f0a868", "#8fb5da"},
    {"#355b7e", "#a8601f", "#f2c49a", "#cfe0f1"},
    {"#4b82b4", "#e8892b", "#e8892b", "#4b82b4"},
};

// A single arg() call fills both %1 markers with the same colour. The text joins the sheet after
// substitution, so its colours are final and must already suit a light surface.
const char* const kLightExtras =
    "QCheckBox::indicator:checked,QCheckBox::indicator:checked:hover{background:%1;border-color:%1;} "
    "QToolButton:pressed{color:#1f2328;}";

using ColourMap = QHash<QString, QString>;

struct ThemeTables {
    ColourMap studioDark;
    ColourMap darkGray;
    ColourMap studioLight;
    ColourMap light;
    // Needs six hex digits straight after the '#', which is what keeps object-name selectors such
    // as "QLabel#TarvikFlowLegend" from being taken for colours. An object name starting with six
    // hex digits would be rewritten.
    QRegularExpression colour{QStringLiteral("#[0-9a-fA-F]{6}")};
};

// Built once per process; a function-local static is initialised thread-safely.
const ThemeTables& themeTables()
{
    static const ThemeTables tables = [] {
        ThemeTables t;
        for (const SurfaceColour& c : kSurfaceColours) {
            // One dark value serves two themes; "Studio Dark" and "Dark Gray" differ only in the
            // accents added below.
            if (c.dark != nullptr) {
                t.darkGray[QString::fromLatin1(c.base)] = QString::fromLatin1(c.dark);
                t.studioDark[QString::fromLatin1(c.base)] = QString::fromLatin1(c.dark);
            }
            if (c.light != nullptr) {
                t.studioLight[QString::fromLatin1(c.base)] = QString::fromLatin1(c.light);
                t.light[QString::fromLatin1(c.base)] = QString::fromLatin1(c.light);
            }
        }
        for (const AccentColour& c : kAccentColours) {
            t.studioDark[QString::fromLatin1(c.base)] = QString::fromLatin1(c.studioDark);
            t.studioLight[QString::fromLatin1(c.base)] = QString::fromLatin1(c.studioLight);
            t.light[QString::fromLatin1(c.base)] = QString::fromLatin1(c.light);
        }
        // Compiles the pattern here, inside the guarded initialisation, instead of at the first
        // match.
        t.colour.optimize();
        return t;
    }();
    return tables;
}

// Rewrites every "#rrggbb" of the sheet through `rewrite`, left to right,
// copying the text between colours unchanged.
template <typename Rewrite>
QString rewriteColours(const QString& sheet, Rewrite rewrite)
{
    QString out;
    out.reserve(sheet.size());
    // End of the last colour copied, and so the start of the text still owed to the output.
    qsizetype last = 0;
    auto it = themeTables().colour.globalMatch(sheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(sheet).mid(last, match.capturedStart() - last);
        out += rewrite(match.captured());
        last = match.capturedEnd();
    }
    // The tail after the last colour; in a sheet without colours `last` is still 0 and this copies
    // all of it.
    out += QStringView(sheet).mid(last);
    return out;
}

QString substitute(const QString& sheet, const ColourMap& map)
{
    // Each colour is looked up once and its replacement is not looked up again, so a table may use
    // a base colour as a replacement without chaining. An unlisted colour is returned as it was
    // written.
    return rewriteColours(sheet, [&map](const QString& colour) {
        const auto found = map.find(colour.toLower());
        return found == map.end() ? colour : found.value();
    });
}

// Dark surfaces turn green (hue 150, more saturated); light colours stay so
// text keeps its contrast, and the accent blue becomes a forest green.
QString forestColour(const QString& colour)
{
    // Must come before the lightness test: "#4b82b4" has lightness (180 + 75) / 2, about 127, and
    // would be returned as blue.
    if (colour.toLower() == QLatin1String("#4b82b4"))
        return QStringLiteral("#3f8f5f");
    const QColor c(colour);
    // Lightness is the mean of the largest and smallest channel. "#d9dee5" gives 223 and is kept,
    // while "#38536f" gives 83 and turns green.
    if (c.lightness() >= 110)
        return colour;
    QColor green;
    // The value is kept, so surfaces hold their order from dark to bright. "#202327" has value 39
    // and saturation about 45, which becomes about 90; the cap keeps strong colours within the
    // range setHsv accepts.
    green.setHsv(150, std::min(c.hsvSaturation() + 45, 255), c.value(), 255);
    return green.name(QColor::HexRgb).toLower();
}

QString lightSheet(const QString& base, const ColourMap& map, const char* extrasColour)
{
    QString sheet = substitute(base, map);
    // "white" is a word, not a hex colour, so the substitution leaves it alone and it is replaced
    // here. Only the selection colour changes: the plain "color:white" of the selected tool list
    // rows stays.
    sheet.replace(QStringLiteral("selection-color:white"), QStringLiteral("selection-color:#1f2328"));
    // Appended last so that these rules win over the base rules with the same selectors, such as
    // the transparent background of a checked indicator.
    sheet += QString::fromLatin1(kLightExtras).arg(QString::fromLatin1(extrasColour));
    return sheet;
}

} // namespace

QStringList tarvikThemeNames()
{
    // tarvikStyleSheet and tarvikApplyTheme spell these names out again, so a renamed or added
    // theme has to be changed there as well.
    return {QStringLiteral("Tarvik Dark"), QStringLiteral("Studio Dark"), QStringLiteral("Studio Light"),
            QStringLiteral("Dark Gray"),   QStringLiteral("Light"),       QStringLiteral("Forest Dark")};
}

QString tarvikSavedThemeName()
{
    const QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    const QString name =
        settings.value(QLatin1String(kTarvikThemeSettingsKey), QLatin1String(kTarvikDefaultTheme)).toString();
    // Guards against a stored name that is not in the list, which the setter below accepts without
    // a check.
    return tarvikThemeNames().contains(name) ? name : QString::fromLatin1(kTarvikDefaultTheme);
}

void tarvikCurrentThemeName(const QString& name)
{
    // Organisation, application and key must match those in tarvikSavedThemeName, or the stored
    // name would not be found again.
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    settings.setValue(QLatin1String(kTarvikThemeSettingsKey), name);
}

QString tarvikBaseStyleSheet()
{
    QString sheet = QStringLiteral("\n");
    for (const char* line : kBaseSheetLines) {
        sheet += QString::fromLatin1(line);
        sheet += QLatin1Char('\n');
    }
    return sheet;
}

QString tarvikStyleSheet(const QString& themeName)
{
    const ThemeTables& tables = themeTables();
    // "Tarvik Dark" has no branch below: it is the base sheet itself, which is also why an unknown
    // name looks the same.
    QString sheet = tarvikBaseStyleSheet();
    if (themeName == QLatin1String("Studio Dark"))
        sheet = substitute(sheet, tables.studioDark);
    else if (themeName == QLatin1String("Dark Gray"))
        sheet = substitute(sheet, tables.darkGray);
    else if (themeName == QLatin1String("Studio Light"))
        sheet = lightSheet(sheet, tables.studioLight, "#e8892b");
    else if (themeName == QLatin1String("Light"))
        sheet = lightSheet(sheet, tables.light, "#4b82b4");
    else if (themeName == QLatin1String("Forest Dark"))
        sheet = rewriteColours(sheet, forestColour);

    QString checkmark = tarvikResourcePath(QStringLiteral("icons/checkmark.png"));
    // A backslash starts an escape in a style sheet, so a Windows path has to be written with
    // forward slashes inside url().
    checkmark.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Done after the colour pass so that a path containing something like "#202327" is not
    // rewritten. Both checked-indicator rules are changed.
    sheet.replace(QStringLiteral(":/tarvik/icons/checkmark.png"), checkmark);
    return sheet;
}

void tarvikApplyTheme(const QString& themeName)
{
    // Set before the sheet is installed, so that code run by the style change already sees the new
    // value. It is set even when the function returns early for want of a QApplication.
    g_lightThemeActive = themeName == QLatin1String("Studio Light") || themeName == QLatin1String("Light");
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr)
        return;
    app->setStyleSheet(tarvikStyleSheet(themeName));
    // Widgets that choose their own drawing colours by the flag need a repaint even where the
    // sheet changes nothing for them; update() only schedules it.
    for (QWidget* widget : QApplication::allWidgets())
        widget->update();
}

bool tarvikLightThemeActive()
{
    return g_lightThemeActive;
}

QImage tarvikRecolorIconForTheme(QImage image)
{
    if (!g_lightThemeActive || image.isNull())
        return image;
    // This format holds colours not multiplied by alpha, so the tests below see the true colour of
    // half-transparent edge pixels, and a row can be read as QRgb values. Writing through scanLine
    // detaches the image, leaving the caller's copy untouched.
    image = image.convertToFormat(QImage::Format_ARGB32);
    static const QColor nearWhiteTarget(QStringLiteral("#3a4048"));
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = row[x];
            const int alpha = qAlpha(pixel);
            if (alpha == 0)
                continue;
            const QColor c = QColor::fromRgb(qRed(pixel), qGreen(pixel), qBlue(pixel));
            const int saturation = c.hsvSaturation();
            const int value = c.value();
            // Near-white and pale grey strokes: "#d9dee5" has value 229 and saturation about 13,
            // so it takes the dark target. Keeping the alpha preserves smooth edges.
            if (saturation < 45 && value > 185) {
                row[x] = qRgba(nearWhiteTarget.red(), nearWhiteTarget.green(), nearWhiteTarget.blue(), alpha);
            } else if (saturation < 110 && value > 200) {
                // Pale tints keep their hue but get stronger and darker: saturation 80 and value
                // 240 become 140 and 144. Pure greys, whose hue is -1, cannot get here, since with
                // saturation 0 and a value above 200 the first branch takes them. Pixels matching
                // neither test stay as they are.
                const QColor darker = QColor::fromHsv(c.hsvHue(), std::min(saturation + 60, 255),
                                                      static_cast<int>(value * 0.6), alpha);
                row[x] = darker.rgba();
            }
        }
    }
    return image;
}

} // namespace tarvik
