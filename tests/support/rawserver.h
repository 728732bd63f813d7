#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

namespace dz::test {

// A loopback HTTP server on the test's own event loop that records every
// request byte for byte and answers by path. It can also stay silent or
// close the connection, to show the client's handling of bad services.
class RawHttpServer : public QObject {
    Q_OBJECT
  public:
    enum class Mode { Answer, Silent, Close };
    struct Request {
        QByteArray raw;  // head and body as received
        QByteArray method, target, body;
        QByteArray header(const QByteArray& name) const;
    };

    RawHttpServer();
    quint16 port() const { return server_.serverPort(); }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

    // Answer for a path (without the query); unknown paths get 404.
    void setAnswer(const QString& path, const QByteArray& body, int status = 200);
    void setMode(Mode m) { mode_ = m; }
    const QList<Request>& requests() const { return requests_; }
    void clear() { requests_.clear(); }

  private:
    void onConnection();
    QTcpServer server_;
    Mode mode_ = Mode::Answer;
    QMap<QString, QPair<int, QByteArray>> answers_;
    QList<Request> requests_;
};

}  // namespace dz::test
