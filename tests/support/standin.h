#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "accountservice.h"
#include "httpfront.h"
#include "store.h"

namespace dz::test {

// The stand-in account service with the demo data, answering on a free
// loopback port; its account host is that port too.
class StandIn {
  public:
    StandIn();
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool ok() const { return port_ > 0; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    server::Store& store() { return store_; }
    void stop() { front_->stop(); }

  private:
    QTemporaryDir dir_;
    server::Store store_{server::HashCost::Minimal};
    server::AccountService service_{store_};
    std::unique_ptr<server::HttpFront> front_;
    int port_ = 0;
};

}  // namespace dz::test
