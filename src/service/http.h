#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>

namespace dz::http {

// Form fields in the order they are sent.
using FormFields = QList<QPair<QString, QString>>;

struct Reply {
    bool ok = false;  // the exchange completed with an HTTP success status
    int status = 0;
    QByteArray body;
    QString error;         // what went wrong, for diagnostics only
    QString text() const;  // the body decoded with the service's code page
};

// A fetch: GET with a fresh client, User-Agent "vedazod_azoze", redirects
// followed, 30000 ms read time-out. Any failure gives ok = false and no body.
Reply fetch(const QString& url);

// A form post: POST of name=value fields in the given order with a fresh
// client, application/x-www-form-urlencoded, User-Agent
// of the original client, Accept "text/html, */*".
Reply formPost(const QString& url, const FormFields& fields, int readTimeoutMs);

// The form body: unreserved ASCII as is, blanks as "+", everything else
// percent-encoded from its bytes in the service's code page.
QByteArray encodeForm(const FormFields& fields);

// Decodes answer bytes with the service's code page (the shared setting).
QString decodeAnswer(const QByteArray& body);

// Largest answer accepted; a longer one counts as a failure.
constexpr qint64 kMaxAnswerBytes = 16 * 1024 * 1024;

// Tests and the long-running sequences see requests complete while the
// event loop runs; this hook lets a test observe each request as it starts.
void setRequestObserver(std::function<void(const QString& method, const QString& url)> obs);

}  // namespace dz::http
