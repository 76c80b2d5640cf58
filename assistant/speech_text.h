#pragma once
// Turning TarvikAI's replies into speech: the speakable form of a reply, the
// rule that speaks a growing reply piece by piece, and the reply volume
// applied to 16-bit PCM. Pure functions.

#include <QByteArray>
#include <QString>

namespace tarvik {

// Drops markers, reasoning blocks, code quotes, markdown symbols, long
// decimals and repeated question marks; reads an absolute path as its last
// component; collapses blanks; at most 1,400 characters plus "…".
QString tarvikCleanTextForSpeech(const QString& text);

// The part of the cleaned text `text` not yet spoken, given the text spoken
// so far (`spoken`, updated). A text that does not continue the spoken one
// is spoken whole; empty when there is nothing new.
QString tarvikSpokenPart(const QString& text, QString& spoken);

// Scales 16-bit little-endian samples by volume² / 100 percent (80 → 64 %,
// 9 or less → silence); 100 or more leaves them as they are, and an odd last
// byte is never touched.
QByteArray tarvikApplyReplyVolume(QByteArray pcm, int volume);

} // namespace tarvik
