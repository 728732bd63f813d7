/*
 * Converts between Qt text and the service's byte form, parses urlencoded bodies into ordered
 * name/value pairs, and builds the layered encodings for addresses, passwords and user names. Each
 * conversion reads the code page from the shared settings again, so a changed setting applies to
 * the next call. Parsing percent-decodes to raw bytes before decoding from the code page, so a
 * multi-byte character sent as several escapes comes back whole.
 */
#include "wire.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>

#include "system/codecs.h"
#include "system/settings.h"

namespace dz::server {

std::string toWire(const QString& text) {
    QStringEncoder enc(settings().codepage.toLatin1().constData());
    if (!enc.isValid()) enc = QStringEncoder(QStringEncoder::Utf8);
    const QByteArray b = enc.encode(text);
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

QString fromWire(const std::string& bytes) {
    QStringDecoder dec(settings().codepage.toLatin1().constData());
    if (!dec.isValid()) dec = QStringDecoder(QStringDecoder::Utf8);
    return dec.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" becomes a blank before escapes are read, so "a%2Bb+c" decodes to "a+b c". A "%" without two
// hex digits after it, as in "%zz" or a trailing "%4", is copied, and scanning resumes at the next
// character.
std::string percentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
                   hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

FormFields FormFields::parse(const std::string& encoded) {
    FormFields f;
    size_t from = 0;
    // Running until from passes the size lets the last piece, which has no "&" after it, be read.
    // An empty input or a trailing "&" yields an empty piece, which is skipped.
    while (from <= encoded.size()) {
        size_t amp = encoded.find('&', from);
        if (amp == std::string::npos) amp = encoded.size();
        const std::string piece = encoded.substr(from, amp - from);
        if (!piece.empty()) {
            // The name ends at the first "=", so "a=b=c" gives name "a" and value "b=c". Splitting
            // happens before decoding, so an escaped "%3D" or "%26" stays inside its name or
            // value.
            const size_t eq = piece.find('=');
            const std::string name = piece.substr(0, eq);
            const std::string value =
                eq == std::string::npos ? std::string() : piece.substr(eq + 1);
            f.fields_.emplace_back(fromWire(percentDecode(name)), fromWire(percentDecode(value)));
        }
        from = amp + 1;
    }
    return f;
}

QString FormFields::value(const char* name) const {
    const QString key = QString::fromLatin1(name);
    for (const auto& [n, v] : fields_)
        if (n == key) return v;
    return QString();
}

bool FormFields::has(const char* name) const {
    const QString key = QString::fromLatin1(name);
    for (const auto& f : fields_)
        if (f.first == key) return true;
    return false;
}

QString base64nopad(const QString& bytes) {
    QByteArray raw;
    raw.reserve(bytes.size());
    // Each character contributes only its low eight bits. Base64 output is ASCII, so feeding one
    // result into the next call loses nothing.
    for (QChar c : bytes) raw.append(static_cast<char>(c.unicode() & 0xFF));
    return QString::fromLatin1(raw.toBase64(QByteArray::OmitTrailingEquals));
}

QString unswapsegments(const QString& text, int k) {
    if (k <= 0) return text;
    // swapsegments turns A (first min(k, n) characters) + B (the next up to k)
    // + R into B + A + R; the lengths of A and B follow from n alone.
    const qsizetype n = text.size();
    // Example: "deabc" with k 3 gives a 3 and b 2, so mid(2,3) "abc" + left(2) "de" + mid(5) ""
    // restores "abcde".
    const qsizetype a = std::min<qsizetype>(k, n);
    const qsizetype b = std::clamp<qsizetype>(n - k, 0, k);
    return text.mid(b, a) + text.left(b) + text.mid(a + b);
}

QString encodeaddr(const QString& plain) {
    const auto& swaps = settings().addrswaps;
    QString t = plain;
    // Swaps run from last to first, each round doing base64 and then unswap. With swaps {2, 5} the
    // 5 round runs first; an empty list returns the text unchanged.
    for (auto it = swaps.rbegin(); it != swaps.rend(); ++it)
        t = unswapsegments(base64nopad(t), *it);
    return t;
}

QString encodepass(const QString& plain, const QString& junk) {
    const SharedSettings& s = settings();
    // Reads passswaps at indexes 3 down to 0. The pad is prepended after the two inner rounds, so
    // it lies beneath the two outer swap rounds and the final four plain base64 layers.
    const int drop = std::max(s.passdrop, 0);
    QString pad = junk.left(drop);
    while (pad.size() < drop) pad += QChar('x');
    QString t = unswapsegments(base64nopad(plain), s.passswaps[3]);
    t = unswapsegments(base64nopad(t), s.passswaps[2]);
    t = pad + t;
    t = unswapsegments(base64nopad(t), s.passswaps[1]);
    t = unswapsegments(base64nopad(t), s.passswaps[0]);
    for (int i = 0; i < 4; ++i) t = base64nopad(t);
    return t;
}

QString encodeuser(const QString& plain) {
    return base64nopad(base64nopad(plain));
}

}  // namespace dz::server
