/*
 * Runs the loopback HTTP server. Each connection gets its own buffer, shared with its read
 * handler. The handler gathers bytes until the head and the Content-Length body are complete,
 * records the request, then answers according to the mode. Answers are looked up by the target
 * path with any query removed.
 */
#include "rawserver.h"

#include <QTcpSocket>

namespace dz::test {

QByteArray RawHttpServer::Request::header(const QByteArray& name) const {
    // Searches only the head. Splitting on '\n' leaves '\r', which trimming removes; names match
    // without regard to case, the first match wins, and a line starting with ':' is skipped.
    const QList<QByteArray> lines = raw.left(raw.indexOf("\r\n\r\n")).split('\n');
    for (const QByteArray& l : lines) {
        const int colon = l.indexOf(':');
        if (colon > 0 && l.left(colon).trimmed().toLower() == name.toLower())
            return l.mid(colon + 1).trimmed();
    }
    return {};
}

RawHttpServer::RawHttpServer() {
    // Port 0 lets the system choose a free port; port() reads it back.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, &RawHttpServer::onConnection);
}

void RawHttpServer::setAnswer(const QString& path, const QByteArray& body, int status) {
    answers_[path] = {status, body};
}

void RawHttpServer::onConnection() {
    while (QTcpSocket* s = server_.nextPendingConnection()) {
        // The buffer is held by the lambda, so it lives as long as the connection's handler.
        auto buf = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, this, [this, s, buf] {
            buf->append(s->readAll());
            const int headEnd = buf->indexOf("\r\n\r\n");
            if (headEnd < 0) return;
            Request r;
            r.raw = *buf;
            const QList<QByteArray> first = buf->left(buf->indexOf("\r\n")).split(' ');
            r.method = first.value(0);
            r.target = first.value(1);
            // A missing or non-numeric Content-Length gives 0. For example, with headEnd 40 and
            // length 5, the request is complete at 49 bytes.
            const qsizetype len = r.header("Content-Length").toLongLong();
            if (buf->size() < headEnd + 4 + len) return;
            r.body = buf->mid(headEnd + 4, len);
            // Clearing also discards any bytes past this body.
            buf->clear();
            requests_ << r;
            // Silent and Close still record the request; neither sends a reply.
            if (mode_ == Mode::Silent) return;
            if (mode_ == Mode::Close) {
                s->disconnectFromHost();
                return;
            }
            const QString path = QString::fromLatin1(
                r.target.left(r.target.indexOf('?') < 0 ? r.target.size() : r.target.indexOf('?')));
            const auto it = answers_.find(path);
            const int status = it == answers_.end() ? 404 : it->first;
            const QByteArray body = it == answers_.end() ? QByteArray() : it->second;
            s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            s->disconnectFromHost();
        });
    }
}

}  // namespace dz::test
