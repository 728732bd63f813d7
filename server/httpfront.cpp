#include "httpfront.h"

#include <httplib.h>

#include <chrono>

#include "accountservice.h"

namespace dz::server {

namespace {
constexpr size_t kMaxBody = 64 * 1024;
}

bool splitHostPort(const QString& hostPort, QString* host, int* port) {
    const qsizetype colon = hostPort.lastIndexOf(QChar(':'));
    if (colon <= 0) return false;
    bool ok = false;
    const int p = hostPort.mid(colon + 1).toInt(&ok);
    if (!ok || p < 0 || p > 65535) return false;
    *host = hostPort.left(colon);
    *port = p;
    return true;
}

HttpFront::HttpFront(AccountService& service) : service_(service) {}

HttpFront::~HttpFront() {
    stop();
}

int HttpFront::listen(const QString& hostPort, QString* error) {
    QString host;
    int port = 0;
    if (!splitHostPort(hostPort, &host, &port)) {
        if (error) *error = "not a host:port address: " + hostPort;
        return 0;
    }
    auto server = std::make_unique<httplib::Server>();
    server->set_payload_max_length(kMaxBody);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    server->set_keep_alive_timeout(5);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        HttpRequest r;
        r.method = req.method;
        r.path = req.path;
        const size_t q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        r.body = req.body;
        r.peer = req.remote_addr;
        const HttpReply reply = service_.handle(r);
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content("internal error\n", "text/plain");
        });

    const std::string h = host.toStdString();
    int bound = port;
    if (port == 0) {
        bound = server->bind_to_any_port(h);
        if (bound < 0) bound = 0;
    } else if (!server->bind_to_port(h, port)) {
        bound = 0;
    }
    if (bound <= 0) {
        if (error) *error = "cannot listen on " + hostPort;
        return 0;
    }
    Listener l;
    httplib::Server* raw = server.get();
    l.server = std::move(server);
    l.thread = std::thread([raw] { raw->listen_after_bind(); });
    listeners_.push_back(std::move(l));
    // stop() only reaches a server that has begun to accept.
    for (int i = 0; i < 2000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void HttpFront::stop() {
    for (Listener& l : listeners_) l.server->stop();
    for (Listener& l : listeners_)
        if (l.thread.joinable()) l.thread.join();
    listeners_.clear();
}

}  // namespace dz::server
