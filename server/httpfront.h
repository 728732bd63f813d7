#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace dz::server {

class AccountService;

// The service's listeners: one HTTP server per "host:port", all answering
// from the same AccountService on their own threads. Requests are bounded:
// a body over 64 KiB is refused, and a client that stops sending is cut
// after a few seconds.
class HttpFront {
  public:
    explicit HttpFront(AccountService& service);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds "host:port" (port 0: any free port) and starts answering.
    // Returns the bound port, or 0 with `error` set.
    int listen(const QString& hostPort, QString* error = nullptr);
    // Stops every listener and waits for their threads.
    void stop();

  private:
    struct Listener {
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
    };
    AccountService& service_;
    std::vector<Listener> listeners_;
};

// "host:port" split; false when the port is not a number from 0 to 65535.
bool splitHostPort(const QString& hostPort, QString* host, int* port);

}  // namespace dz::server
