// The assistant's thinking animation: three dots that pulse in turn, drawn
// frame by frame from shapes and written as a looping GIF (Qt reads GIF but
// cannot write it, so the file is encoded here). The frames are drawn in one
// brightness channel on the chat's background colour; the palette ramps from
// that background to the accent blue, so a pixel's brightness is its index.

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QString>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 72;
constexpr int kFrames = 12;
// Delay of each frame in hundredths of a second. With 12 frames of 8 the loop lasts 96 hundredths,
// just under a second.
constexpr int kDelayHundredths = 8;
constexpr int kMinCodeSize = 8;

// GIF stores 16-bit numbers low byte first, so a width of 96 goes out as 0x60, 0x00.
void put16(std::vector<std::uint8_t>& out, int value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

// Variable-length LZW of 8-bit indexes as GIF stores it, in sub-blocks.
void appendLzw(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& indexes)
{
    const int clear = 1 << kMinCodeSize;
    int codeSize = kMinCodeSize + 1;
    // Last code in use. 256 is the clear code and 257 the end code, so the first dictionary entry
    // becomes 258.
    int maxCode = clear + 1;
    std::unordered_map<std::uint32_t, int> dictionary;
    std::vector<std::uint8_t> bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Codes are packed from the low bit upwards. At most 7 bits wait in the buffer between calls,
    // so adding a 12-bit code uses 19 of its 32 bits.
    const auto putCode = [&](int code, int size) {
        buffer |= static_cast<std::uint32_t>(code) << bits;
        bits += size;
        while (bits >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(buffer & 0xff));
            buffer >>= 8;
            bits -= 8;
        }
    };
    putCode(clear, codeSize);
    int current = -1;
    for (const std::uint8_t index : indexes) {
        if (current < 0) {
            current = index;
            continue;
        }
        // A known sequence is identified by its code plus the next index. The index fills the low
        // 8 bits and codes stay below 4096, so two different pairs cannot share a key.
        const std::uint32_t key = (static_cast<std::uint32_t>(current) << 8) | index;
        const auto found = dictionary.find(key);
        if (found != dictionary.end()) {
            current = found->second;
            continue;
        }
        putCode(current, codeSize);
        dictionary.emplace(key, ++maxCode);
        // The width grows as soon as a code is assigned that no longer fits: entry 512 switches
        // from 9 to 10 bits.
        if (maxCode >= (1 << codeSize))
            ++codeSize;
        // GIF codes end at 12 bits. Clearing at 4095 keeps the width from reaching 13, and the
        // decoder drops its table at the same point.
        if (maxCode == 4095) {
            putCode(clear, codeSize);
            dictionary.clear();
            codeSize = kMinCodeSize + 1;
            maxCode = clear + 1;
        }
        current = index;
    }
    putCode(current, codeSize);
    putCode(clear, codeSize);
    putCode(clear + 1, kMinCodeSize + 1);
    if (bits > 0)
        bytes.push_back(static_cast<std::uint8_t>(buffer & 0xff));

    out.push_back(kMinCodeSize);
    // A sub-block's length is a single byte, so the data is cut into pieces of at most 255. The
    // zero length after the loop marks the end.
    for (std::size_t at = 0; at < bytes.size(); at += 255) {
        const std::size_t length = std::min<std::size_t>(255, bytes.size() - at);
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    out.push_back(0);
}

std::vector<std::uint8_t> frameIndexes(int frame)
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double pi = 3.14159265358979323846;
    for (int dot = 0; dot < 3; ++dot) {
        // Each dot runs a third of a cycle behind the one before: dot 0 peaks at frame 0, dot 1 at
        // frame 4, dot 2 at frame 8. Frame 12 would equal frame 0, so the loop has no jump.
        const double pulse = 0.5 + 0.5 * std::cos(2.0 * pi * (double(frame) / kFrames - dot / 3.0));
        const int level = static_cast<int>(std::lround(255.0 * (0.3 + 0.7 * pulse)));
        // The radius runs from 6 to 10. With centres 24 apart, two dots cannot touch even at full
        // size.
        const double radius = 6.0 + 4.0 * pulse;
        p.setBrush(QColor(level, level, level));
        p.drawEllipse(QPointF(24.0 + 24.0 * dot, kHeight / 2.0), radius, radius);
    }
    p.end();
    std::vector<std::uint8_t> indexes;
    indexes.reserve(static_cast<std::size_t>(kWidth * kHeight));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            indexes.push_back(static_cast<std::uint8_t>(qRed(image.pixel(x, y))));
    return indexes;
}

} // namespace

bool writeThinkingAnimation(const QString& path)
{
    const QColor background(0x15, 0x19, 0x1e);
    const QColor accent(0x5a, 0xa8, 0xea);
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    put16(out, kWidth);
    put16(out, kHeight);
    out.insert(out.end(), {0xf7, 0, 0}); // 256-entry global palette
    for (int i = 0; i < 256; ++i) {
        // Index 0 gives exactly the background and 255 exactly the accent; index 77, about a dot's
        // dimmest level, gives 42, 68, 92.
        const double t = i / 255.0;
        out.push_back(static_cast<std::uint8_t>(std::lround(background.red() + (accent.red() - background.red()) * t)));
        out.push_back(
            static_cast<std::uint8_t>(std::lround(background.green() + (accent.green() - background.green()) * t)));
        out.push_back(
            static_cast<std::uint8_t>(std::lround(background.blue() + (accent.blue() - background.blue()) * t)));
    }
    // Loop forever.
    out.insert(out.end(), {0x21, 0xff, 0x0b, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 0, 0, 0});
    for (int frame = 0; frame < kFrames; ++frame) {
        out.insert(out.end(), {0x21, 0xf9, 0x04, 0x04});
        put16(out, kDelayHundredths);
        out.insert(out.end(), {0, 0, 0x2c});
        put16(out, 0);
        put16(out, 0);
        put16(out, kWidth);
        put16(out, kHeight);
        out.push_back(0);
        appendLzw(out, frameIndexes(frame));
    }
    out.push_back(0x3b);
    QFile file(path);
    // A short write counts as failure too, not just a file that cannot be opened.
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(out.data()), static_cast<qint64>(out.size())) ==
               static_cast<qint64>(out.size());
}
