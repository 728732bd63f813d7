#pragma once

#include <QString>
#include <QStringList>
#include <array>

namespace dz {

// Splits `text` at every occurrence of `sep` and returns exactly `count`
// pieces. Empty pieces before a separator are dropped (so later fields move
// forward); the rest after the last separator is always the last piece, even
// when empty; missing positions are empty. An empty separator gives the whole
// text as the first piece.
QStringList splitfields(const QString& text, const QString& sep, int count);

// Standard base64 (RFC 4648) decoding, one output character per decoded byte
// (codes 0..255). At most two trailing "=" are ignored; a lone trailing
// character is ignored; characters outside the alphabet count as 0.
QString base64decode(const QString& text);
// The inverse, for the service's encoders: each character's low byte is
// encoded. Always padded with "=".
QString base64encode(const QString& bytes);

// Cuts off A = the first k characters and B = the next k, and returns B + A + rest.
QString swapsegments(const QString& text, int k);

// Undo the service's layered encoding of line addresses and dial passwords.
// The swap lengths come from the shared settings unless given.
QString decodeaddr(const QString& text);
QString decodeaddr(const QString& text, const std::array<int, 3>& swaps);
QString decodepass(const QString& text);
QString decodepass(const QString& text, const std::array<int, 4>& swaps, int drop);

// MD5 of the UTF-8 bytes, 32 lower-case hexadecimal digits.
QString md5hex(const QString& text);

// Removes every blank (U+0020); tabs and other white space stay.
QString delspaces(const QString& text);

}  // namespace dz
