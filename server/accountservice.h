#pragma once

#include <QString>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "store.h"
#include "wire.h"

namespace dz::server {

struct HttpRequest {
    std::string method;       // "GET", "POST", ...
    std::string path;         // without the query
    std::string query;        // the raw text after "?", empty when none
    std::string body;         // the raw body
    std::string peer;         // the requester's address
    std::string contentType;  // the Content-Type header, empty when none
};

struct HttpReply {
    int status = 200;
    std::string contentType;
    std::string body;  // bytes in the service's code page
};

// Every exchange of the account service, answered from the store. Each
// exchange method takes the decoded form (or query) fields and returns the
// answer text; `handle` routes a raw request to it and encodes the answer.
class AccountService {
  public:
    explicit AccountService(Store& store);

    HttpReply handle(const HttpRequest& req);

    QString nodeCheck(const QString& peer);
    QString userCheck(Lang lang, const FormFields& f);
    QString lineList(Lang lang, const FormFields& query);
    QString credentialRequest(const FormFields& f);
    QString statusReport(const FormFields& f);
    QString dateCheck(Lang lang, const FormFields& f);
    QString currentIp(const FormFields& f, const QString& peer);
    QString registration(const FormFields& f);
    QString recharge(const FormFields& f);
    QString passwordChange(const FormFields& f);
    // The pages under /dodivaza02/; empty for an unknown page.
    static QString page(const QString& name);

    // Receives one line per answered request: method, path and status (never
    // a query or a body, which carry credentials).
    void setLog(std::function<void(const QString&)> log) { log_ = std::move(log); }
    // Where the current-IP query learns an account's line exit (the line
    // stand-ins); without one, or when it has none, the answer is the
    // requester's own address, which is the exit when the query went through
    // a real tunnel. Set both before the listeners start.
    void setExitLookup(std::function<QString(const QString& account)> lookup) {
        exitLookup_ = std::move(lookup);
    }

  private:
    // The line-list token can only be derived from the password, which the
    // list requests do not carry: the token of the last exchange that proved
    // the password is remembered (in memory only) per account.
    void rememberViewstr(const Account& a, const QString& user, const QString& pass);
    bool viewstrMatches(const QString& user, const QString& viewstr);
    void forgetViewstr(const Account& a);

    Store& store_;
    std::mutex viewMutex_;
    // Plain strings, touched only under the lock (no data shared between
    // threads by reference counting).
    std::map<std::string, std::string> viewstrs_;
    std::function<void(const QString&)> log_;
    std::function<QString(const QString&)> exitLookup_;
};

}  // namespace dz::server
