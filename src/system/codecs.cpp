/*
 * Text helpers for the service's data: a field splitter with a fixed count, a base64 decoder and
 * encoder that treat each character as one byte, and a segment swap. The swap and the decoder are
 * combined into layered address and password decoders, next to an MD5 hex digest and a blank
 * remover.
 */
#include "system/codecs.h"

#include <QCryptographicHash>

#include "system/settings.h"

namespace dz {

// "a||b|" with "|" and count 4 gives "a", "b", "", "". "a|b|c" with count 2 gives "a", "b" and
// drops the rest.
QStringList splitfields(const QString& text, const QString& sep, int count) {
    QStringList pieces;
    if (count <= 0) return pieces;
    if (sep.isEmpty()) {
        pieces << text;
    } else {
        qsizetype from = 0;
        while (pieces.size() < count) {
            const qsizetype at = text.indexOf(sep, from, Qt::CaseSensitive);
            if (at < 0) {
                pieces << text.mid(from);
                break;
            }
            if (at > from) pieces << text.mid(from, at - from);
            from = at + sep.size();
        }
    }
    while (pieces.size() < count) pieces << QString();
    return pieces;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 'A' && u <= 'Z') return u - 'A';
    if (u >= 'a' && u <= 'z') return u - 'a' + 26;
    if (u >= '0' && u <= '9') return u - '0' + 52;
    if (u == '+') return 62;
    if (u == '/') return 63;
    return 0;
}

}  // namespace

QString base64decode(const QString& text) {
    qsizetype len = text.size();
    // Padding is removed only at the end; the rest is taken in groups of four characters, each
    // giving three bytes.
    if (len > 0 && text[len - 1] == '=') --len;
    if (len > 0 && text[len - 1] == '=') --len;
    QString out;
    out.reserve(len / 4 * 3 + 2);
    qsizetype i = 0;
    for (; i + 4 <= len; i += 4) {
        const int a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]),
                  d = sextet(text[i + 3]);
        out += QChar(((a << 2) | (b >> 4)) & 0xFF);
        out += QChar((((b & 15) << 4) | (c >> 2)) & 0xFF);
        out += QChar((((c & 3) << 6) | d) & 0xFF);
    }
    // A tail of two characters gives one byte and a tail of three gives two: "QQ" gives 65.
    const qsizetype rest = len - i;
    if (rest >= 2) {
        const int a = sextet(text[i]), b = sextet(text[i + 1]);
        out += QChar(((a << 2) | (b >> 4)) & 0xFF);
        if (rest == 3) {
            const int c = sextet(text[i + 2]);
            out += QChar((((b & 15) << 4) | (c >> 2)) & 0xFF);
        }
    }
    return out;
}

QString base64encode(const QString& bytes) {
    QByteArray raw;
    raw.reserve(bytes.size());
    // Characters above 255 lose their high byte before encoding.
    for (QChar c : bytes) raw.append(static_cast<char>(c.unicode() & 0xFF));
    return QString::fromLatin1(raw.toBase64());
}

// "abcdef" with k = 2 gives "cdabef"; "abc" with k = 2 gives "cab".
QString swapsegments(const QString& text, int k) {
    if (k <= 0) return text;
    const QString a = text.left(k);
    const QString b = text.mid(k, k);
    return b + a + text.mid(2 * static_cast<qsizetype>(k));
}

QString decodeaddr(const QString& text, const std::array<int, 3>& swaps) {
    QString t = text;
    // Three rounds, each a swap by that round's length followed by a decode.
    for (int k : swaps) t = base64decode(swapsegments(t, k));
    return t;
}

QString decodeaddr(const QString& text) {
    return decodeaddr(text, settings().addrswaps);
}

QString decodepass(const QString& text, const std::array<int, 4>& swaps, int drop) {
    QString t = text;
    // Four plain decodes, then two swap-and-decode rounds. After that the first drop characters
    // are cut (a negative drop cuts none), followed by the last two rounds.
    for (int i = 0; i < 4; ++i) t = base64decode(t);
    t = base64decode(swapsegments(t, swaps[0]));
    t = base64decode(swapsegments(t, swaps[1]));
    t = t.mid(std::max(drop, 0));
    t = base64decode(swapsegments(t, swaps[2]));
    t = base64decode(swapsegments(t, swaps[3]));
    return t;
}

QString decodepass(const QString& text) {
    const SharedSettings& s = settings();
    return decodepass(text, s.passswaps, s.passdrop);
}

QString md5hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString delspaces(const QString& text) {
    QString out = text;
    out.remove(QChar(' '));
    return out;
}

}  // namespace dz
