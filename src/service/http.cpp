#include "service/http.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTimer>
#include <QUrl>

#include "platform/clock.h"
#include "system/settings.h"

namespace dz::http {

namespace {

std::function<void(const RequestInfo&)>& observer() {
    static std::function<void(const RequestInfo&)> o;
    return o;
}

// Runs one request to its end while the event loop keeps running, so the
// window stays painted and timers keep firing, as the client expects.
//
// Two limits end it early. The read time-out counts from the moment the
// connection is up (the request is on the wire) and starts again with every
// piece of the answer; connecting has no limit of its own. The total bound
// counts from the start, so a connect that never ends or an answer that
// trickles in byte by byte cannot hold the caller for ever.
Reply run(QNetworkAccessManager& nam, QNetworkRequest req, const QByteArray* body,
          int readTimeoutMs, int totalMs) {
    Reply out;
    const QString method = body ? QStringLiteral("POST") : QStringLiteral("GET");
    if (observer()) observer()({method, req.url().toString(), readTimeoutMs, totalMs});
    req.setTransferTimeout(0);  // the timers below keep the time
    QNetworkReply* reply = body ? nam.post(req, *body) : nam.get(req);
    bool tooBig = false;
    QString timedOut;
    QTimer readTimer;
    readTimer.setSingleShot(true);
    readTimer.setInterval(clock::scaled(readTimeoutMs));
    QTimer totalTimer;
    totalTimer.setSingleShot(true);
    QObject::connect(&readTimer, &QTimer::timeout, reply, [&timedOut, reply] {
        timedOut = QStringLiteral("read time-out");
        reply->abort();
    });
    QObject::connect(&totalTimer, &QTimer::timeout, reply, [&timedOut, reply] {
        timedOut = QStringLiteral("request took too long");
        reply->abort();
    });
    // A new connection (also after a redirect) is not yet a read.
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, &readTimer, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::requestSent, &readTimer, qOverload<>(&QTimer::start));
    const auto progressed = [&readTimer] {
        if (readTimer.isActive()) readTimer.start();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &readTimer, progressed);
    QObject::connect(reply, &QNetworkReply::readyRead, &readTimer, progressed);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [&tooBig, reply](qint64 got, qint64 total) {
                         if (got > kMaxAnswerBytes || total > kMaxAnswerBytes) {
                             tooBig = true;
                             reply->abort();
                         }
                     });
    totalTimer.start(clock::scaled(totalMs));
    // Events are processed until the reply ends (one of the limits ends a
    // silent or endless one); this works even while the application is
    // shutting down.
    while (!reply->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeUserInputEvents);
    readTimer.stop();
    totalTimer.stop();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (tooBig) {
        out.error = QStringLiteral("answer too large");
    } else if (!timedOut.isEmpty()) {
        out.error = timedOut;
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

QNetworkRequest makeRequest(const QString& url) {
    QNetworkRequest req{QUrl(url, QUrl::TolerantMode)};
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return req;
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '*';
}

}  // namespace

void setRequestObserver(std::function<void(const RequestInfo&)> obs) {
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

QByteArray encodeValue(const QString& value) {
    QStringEncoder enc(settings().codepage.toLatin1().constData());
    const QByteArray raw = enc.isValid() ? QByteArray(enc.encode(value)) : value.toUtf8();
    QByteArray out;
    out.reserve(raw.size());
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
    return out;
}

QByteArray encodeForm(const FormFields& fields) {
    QByteArray out;
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) out.append('&');
        first = false;
        out.append(encodeValue(name));
        out.append('=');
        out.append(encodeValue(value));
    }
    return out;
}

Reply fetch(const QString& url) {
    QNetworkAccessManager nam;
    nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest req = makeRequest(url);
    req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("vedazod_azoze"));
    return run(nam, req, nullptr, kFetchReadTimeoutMs, kFetchTotalMs);
}

Reply formPost(const QString& url, const FormFields& fields, int readTimeoutMs) {
    QNetworkAccessManager nam;
    nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest req = makeRequest(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader,
                  QStringLiteral("application/x-www-form-urlencoded"));
    req.setHeader(QNetworkRequest::UserAgentHeader,
                  QStringLiteral("Mozilla/3.0 (compatible; Indy Library)"));
    req.setRawHeader("Accept", "text/html, */*");
    const QByteArray body = encodeForm(fields);
    return run(nam, req, &body, readTimeoutMs, kPostTotalMs);
}

}  // namespace dz::http
