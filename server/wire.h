#pragma once

#include <QString>
#include <string>
#include <utility>
#include <vector>

namespace dz::server {

// Texts on the wire are bytes in the service's code page (the shared
// settings' [text] codepage, GBK by default; UTF-8 when the name is unknown).
std::string toWire(const QString& text);
QString fromWire(const std::string& bytes);

// The fields of an application/x-www-form-urlencoded body or of a query
// string, in order. Percent escapes become bytes, "+" a blank; an escape that
// is not two hex digits stays as it is. Empty pieces ("a=1&&b=2") are
// skipped. Names and values are decoded from the code page.
class FormFields {
  public:
    static FormFields parse(const std::string& encoded);
    // The first value of `name`, or an empty text when it is missing.
    QString value(const char* name) const;
    bool has(const char* name) const;
    qsizetype size() const { return static_cast<qsizetype>(fields_.size()); }

  private:
    std::vector<std::pair<QString, QString>> fields_;
};

// Base64 of each character's low byte, without "=" padding (the client's
// decoder takes unpadded input, and no "=" then reaches the catalogue text).
QString base64nopad(const QString& bytes);

// The inverse of swapsegments: swapsegments(unswapsegments(t, k), k) == t for
// every text t and length k.
QString unswapsegments(const QString& text, int k);

// The service's layered encodings that the client's decodeaddr and
// decodepass undo. `junk` supplies the characters that decodepass drops (it
// is cut or padded to the configured count).
QString encodeaddr(const QString& plain);
QString encodepass(const QString& plain, const QString& junk);
// The dial user name of a credential answer: base64 twice.
QString encodeuser(const QString& plain);

}  // namespace dz::server
