#pragma once

#include <QString>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dz::server {

class AccountService;
struct HttpRequest;

// What one connection may cost the service. A request whose head or body
// goes beyond these is answered with an error status and the connection is
// closed.
struct HttpLimits {
    size_t maxRequestLine = 8 * 1024;  // longer: 414
    size_t maxHead = 16 * 1024;        // request line and headers; longer: 431
    int maxHeaders = 64;               // more header lines: 431
    size_t maxBody = 64 * 1024;        // a longer Content-Length: 413
    // From the moment a connection waits for a request (accepted, or its
    // previous answer sent) to the end of that request's headers, however
    // the bytes trickle in. An idle keep-alive connection is closed then too.
    int headMs = 5000;
    int bodyMs = 10000;   // from the end of the headers to the end of the body
    int writeMs = 10000;  // to send one answer
    // Open connections per listener. When full, the oldest connection still
    // waiting for its headers makes room for the new one.
    int maxConnections = 256;
    // Threads that run the exchanges; reading and writing never holds them.
    int workers = 4;
};

// A request head: the request line and the headers, as sent.
struct RequestHead {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name (names compare without case); null when
    // there is none.
    const std::string* header(const std::string& name) const;
    int count(const std::string& name) const;
};

// How far a growing buffer has been searched for the end of its head, so
// that each call looks at the new bytes only. A fresh one for each request.
struct HeadScan {
    size_t pos = 0;        // start of the first line not yet seen whole
    size_t lineStart = 0;  // start of the request line (empty lines before it are skipped)
    size_t lineEnd = 0;    // end of the request line, without its line end
    bool requestLine = false;
    int headers = 0;
};

// Reads the head at the start of `buf`. Returns 0 while it is incomplete,
// 200 when `head` and `headLength` (bytes up to and including the empty line)
// are set, or the error status to answer: 400 malformed, 414 request line too
// long, 431 too many or too long headers, 505 not HTTP/1.x.
int parseRequestHead(const std::string& buf, const HttpLimits& limits, HeadScan* scan,
                     RequestHead* head, size_t* headLength);

// The target's path with %XX escapes decoded (a bad escape stays as it is).
std::string decodePath(const std::string& path);

// The service's listeners: one event thread per "host:port" reads requests
// and writes answers for all its connections, and a small pool of workers
// answers complete requests from the same AccountService. A slow or silent
// peer holds a connection slot for a bounded time and never a worker.
//
// The HTTP/1.x spoken: bodies with a Content-Length (chunked and compressed
// bodies are refused), keep-alive, and pipelined requests answered in order.
class HttpFront {
  public:
    explicit HttpFront(AccountService& service);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Takes effect for listeners started afterwards.
    void setLimits(const HttpLimits& limits);

    // Binds "host:port" (port 0: any free port) and starts answering.
    // Returns the bound port, or 0 with `error` set.
    int listen(const QString& hostPort, QString* error = nullptr);
    // Stops every listener and waits for their threads.
    void stop();

    class Loop;

  private:
    struct Job {
        Loop* loop;
        unsigned long long conn;
        std::unique_ptr<HttpRequest> request;
    };
    friend class Loop;
    void submit(Job job);
    void work();
    void startWorkers();

    AccountService& service_;
    HttpLimits limits_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::mutex jobMutex_;
    std::condition_variable jobReady_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// "host:port" split; false when the port is not a number from 0 to 65535.
bool splitHostPort(const QString& hostPort, QString* host, int* port);

// Milliseconds of a clock that only moves forward, for the listeners' waits.
long long monotonicMs();

}  // namespace dz::server
