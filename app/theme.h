#pragma once
// The program's look: six named themes, each one application-wide style sheet
// made from one dark base sheet by colour substitution, on top of the "Fusion"
// widget style. No palette is set.

#include <QImage>
#include <QString>
#include <QStringList>

namespace tarvik {

// Settings key of the remembered theme (organisation "Morthane", application
// "Tarvik") and its default.
inline constexpr const char* kTarvikThemeSettingsKey = "gui/theme";
inline constexpr const char* kTarvikDefaultTheme = "Tarvik Dark";

// "Tarvik Dark", "Studio Dark", "Studio Light", "Dark Gray", "Light",
// "Forest Dark": the order of every theme list shown to the user. Names are
// compared exactly.
QStringList tarvikThemeNames();

// The remembered theme, or "Tarvik Dark" when none or an unknown name is stored.
QString tarvikSavedThemeName();

// Remembers `name` as the theme (unchecked); applying a theme does not.
void tarvikCurrentThemeName(const QString& name);

// The dark base sheet every theme is made from.
QString tarvikBaseStyleSheet();

// The complete style sheet of a theme; an unknown name gives the base sheet.
// The check-box mark points at the resource lookup's checkmark image.
QString tarvikStyleSheet(const QString& themeName);

// Installs the theme's sheet on the application, sets the light-theme flag and
// repaints every widget.
void tarvikApplyTheme(const QString& themeName);

// True while "Studio Light" or "Light" is the applied theme; icon recolouring,
// the 2D map canvas and the workflow editor pick their drawing colours by it.
bool tarvikLightThemeActive();

// Darkens the pale parts of an icon drawn for the dark themes while a light
// theme is active; otherwise returns the image unchanged.
QImage tarvikRecolorIconForTheme(QImage image);

} // namespace tarvik
