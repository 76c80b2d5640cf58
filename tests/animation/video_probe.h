/*
 * Runs ffprobe on one video and turns its key=value lines into a plain struct. ffprobeProgram()
 * returns an empty string when the tool is not installed, so a test can skip before it probes. The
 * other fields describe a video only when ok is true.
 */
#pragma once
// Reads an MP4 back with ffprobe, the independent check of what the export wrote.

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace tarvik::test {

struct VideoProbe {
    bool ok = false;
    QString codec;
    int frames = 0;
    int width = 0;
    int height = 0;
    QString frameRate;
    double duration = 0.0;
};

inline QString ffprobeProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
}

inline VideoProbe probeVideo(const QString& file)
{
    VideoProbe probe;
    QProcess process;
    // With -count_frames ffprobe decodes the stream and counts, so nb_read_frames does not rest on
    // a number stored in the file.
    process.start(ffprobeProgram(),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                   QStringLiteral("v:0"), QStringLiteral("-count_frames"), QStringLiteral("-show_entries"),
                   QStringLiteral("stream=codec_name,nb_read_frames,width,height,r_frame_rate:format=duration"),
                   QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), file});
    // This is also false when the program could not be started; the caller then gets the defaults.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return probe;
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        // The line width=642 gives the key width and the value 642. An empty last line matches no
        // key.
        const QString key = line.section(QLatin1Char('='), 0, 0);
        const QString value = line.section(QLatin1Char('='), 1).trimmed();
        if (key == QStringLiteral("codec_name"))
            probe.codec = value;
        else if (key == QStringLiteral("nb_read_frames"))
            probe.frames = value.toInt();
        else if (key == QStringLiteral("width"))
            probe.width = value.toInt();
        else if (key == QStringLiteral("height"))
            probe.height = value.toInt();
        else if (key == QStringLiteral("r_frame_rate"))
            probe.frameRate = value;
        else if (key == QStringLiteral("duration"))
            probe.duration = value.toDouble();
    }
    probe.ok = !probe.codec.isEmpty();
    return probe;
}

} // namespace tarvik::test
