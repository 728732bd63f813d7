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

// Time limits of a request (scaled by clock::scaled in tests). The read
// time-out counts from the moment the connection is up and starts again with
// every piece of the answer; connecting has no limit of its own. The total
// bound counts from the start of the request and ends it whatever happens.
constexpr int kFetchReadTimeoutMs = 30000;
constexpr int kFetchTotalMs = 60000;
constexpr int kPostTotalMs = 30000;

// A fetch: GET with a fresh client, User-Agent "vedazod_azoze", redirects
// followed, 30000 ms read time-out. Any failure gives ok = false and no body.
Reply fetch(const QString& url);

// A form post: POST of name=value fields in the given order with a fresh
// client, application/x-www-form-urlencoded, User-Agent
// of the original client, Accept "text/html, */*", the given read time-out.
Reply formPost(const QString& url, const FormFields& fields, int readTimeoutMs);

// The form body: each name and value as encodeValue gives it, "=" between
// them, "&" between fields.
QByteArray encodeForm(const FormFields& fields);
// One value of a form body or of an address's query: unreserved ASCII as is,
// blanks as "+", everything else percent-encoded from its bytes in the
// service's code page.
QByteArray encodeValue(const QString& value);

// Decodes answer bytes with the service's code page (the shared setting).
QString decodeAnswer(const QByteArray& body);

// Largest answer accepted; a longer one counts as a failure.
constexpr qint64 kMaxAnswerBytes = 16 * 1024 * 1024;

// What a request is, as it starts.
struct RequestInfo {
    QString method;  // "GET" or "POST"
    QString url;
    int readTimeoutMs = 0;  // unscaled
    int totalMs = 0;        // unscaled
};
// Tests and the long-running sequences see requests complete while the
// event loop runs; this hook lets a test observe each request as it starts.
void setRequestObserver(std::function<void(const RequestInfo&)> obs);

}  // namespace dz::http
