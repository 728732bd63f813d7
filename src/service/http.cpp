#include "service/http.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QUrl>

#include "platform/clock.h"
#include "system/settings.h"

namespace dz::http {

namespace {

std::function<void(const QString&, const QString&)>& observer() {
    static std::function<void(const QString&, const QString&)> o;
    return o;
}

// Runs one request to its end while the event loop keeps running, so the
// window stays painted and timers keep firing, as the client expects.
Reply run(QNetworkAccessManager& nam, const QNetworkRequest& req, const QByteArray* body) {
    Reply out;
    QNetworkReply* reply = body ? nam.post(req, *body) : nam.get(req);
    bool tooBig = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [&tooBig, reply](qint64 got, qint64 total) {
                         if (got > kMaxAnswerBytes || total > kMaxAnswerBytes) {
                             tooBig = true;
                             reply->abort();
                         }
                     });
    // Events are processed until the reply ends (the read time-out ends a
    // silent one); this works even while the application is shutting down.
    while (!reply->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeUserInputEvents);
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (tooBig) {
        out.error = QStringLiteral("answer too large");
    } else if (reply->error() != QNetworkReply::NoError) {
        out.error = reply->errorString();
    } else if (out.status != 0 && (out.status < 200 || out.status >= 300)) {
        out.error = QStringLiteral("HTTP status %1").arg(out.status);
    } else {
        out.ok = true;
        out.body = reply->readAll();
    }
    reply->deleteLater();
    return out;
}

QNetworkRequest makeRequest(const QString& url, int readTimeoutMs) {
    QNetworkRequest req{QUrl(url, QUrl::TolerantMode)};
    req.setTransferTimeout(clock::scaled(readTimeoutMs));
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return req;
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '*';
}

}  // namespace

void setRequestObserver(std::function<void(const QString&, const QString&)> obs) {
    observer() = std::move(obs);
}

QString decodeAnswer(const QByteArray& body) {
    QStringDecoder dec(settings().codepage.toLatin1().constData());
    if (!dec.isValid()) return QString::fromLocal8Bit(body);
    return dec.decode(body);
}

QString Reply::text() const {
    return decodeAnswer(body);
}

QByteArray encodeForm(const FormFields& fields) {
    QStringEncoder enc(settings().codepage.toLatin1().constData());
    QByteArray out;
    auto encodeText = [&](const QString& s) {
        const QByteArray raw = enc.isValid() ? QByteArray(enc.encode(s)) : s.toUtf8();
        for (char c : raw) {
            if (isUnreserved(c)) {
                out.append(c);
            } else if (c == ' ') {
                out.append('+');
            } else {
                static const char hex[] = "0123456789ABCDEF";
                const auto b = static_cast<unsigned char>(c);
                out.append('%');
                out.append(hex[b >> 4]);
                out.append(hex[b & 15]);
            }
        }
    };
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) out.append('&');
        first = false;
        encodeText(name);
        out.append('=');
        encodeText(value);
    }
    return out;
}

Reply fetch(const QString& url) {
    if (observer()) observer()(QStringLiteral("GET"), url);
    QNetworkAccessManager nam;
    nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest req = makeRequest(url, 30000);
    req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("vedazod_azoze"));
    return run(nam, req, nullptr);
}

Reply formPost(const QString& url, const FormFields& fields, int readTimeoutMs) {
    if (observer()) observer()(QStringLiteral("POST"), url);
    QNetworkAccessManager nam;
    nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest req = makeRequest(url, readTimeoutMs);
    req.setHeader(QNetworkRequest::ContentTypeHeader,
                  QStringLiteral("application/x-www-form-urlencoded"));
    req.setHeader(QNetworkRequest::UserAgentHeader,
                  QStringLiteral("Mozilla/3.0 (compatible; Indy Library)"));
    req.setRawHeader("Accept", "text/html, */*");
    const QByteArray body = encodeForm(fields);
    return run(nam, req, &body);
}

}  // namespace dz::http
