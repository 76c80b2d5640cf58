#pragma once
// Screenshots of the main screens, kept under the build folder as test
// artefacts ("<build>/tests/artefacts/<name>.png").

#include <QDir>
#include <QImage>
#include <QString>

namespace tarvik::test {

// Saves the picture as an artefact; returns its path (empty when the program
// was built without an artefacts folder or the file could not be written).
inline QString saveArtefact(const QImage& image, const QString& name)
{
#ifdef TARVIK_TEST_ARTEFACTS_DIR
    const QString dir = QStringLiteral(TARVIK_TEST_ARTEFACTS_DIR);
    if (!QDir().mkpath(dir))
        return {};
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    return image.save(path, "PNG") ? path : QString();
#else
    (void)image;
    (void)name;
    return {};
#endif
}

} // namespace tarvik::test
