#pragma once

// The stand-in account service and a line stand-in on every demo line, on
// loopback: the account service on an ephemeral port, the lines on one port
// shared by all their addresses (127.0.0.11 upwards), which becomes the
// client's line port.
#include <QTemporaryDir>
#include <memory>

#include "accountservice.h"
#include "httpfront.h"
#include "linestandin.h"
#include "platform/ras.h"
#include "platform/rasprotocol.h"
#include "store.h"
#include "system/settings.h"

namespace dz::test {

class StandIns {
  public:
    StandIns() {
        ok_ = store.open(dir.path() + "/service.db") && store.seedDemo();
        if (!ok_) return;
        front = std::make_unique<server::HttpFront>(service);
        httpPort = front->listen("127.0.0.1:0");
        SharedSettings s;
        s.nodecheck = s.nodecheckfallback = s.banner = s.accountmanagement = host();
        setSettings(s);
        ok_ = httpPort > 0 && store.setOption("accounthost", host());
        addresses = server::catalogueAddresses(store.catalogue(server::Lang::Zh));
        for (int attempt = 0; ok_ && attempt < 5 && linePort == 0; ++attempt) {
            lines = std::make_unique<server::LineStandIns>(store);
            lines->setKeepAlive(20, 600);
            int port = 0;
            for (const QString& a : addresses) {
                port = lines->listen(a, port);
                if (port == 0) break;
            }
            if (port) linePort = port;
        }
        ok_ = ok_ && linePort > 0;
        raswire::setLinePort(linePort);
        ras::setAnswerTimeoutMs(0);
    }
    ~StandIns() {
        ras::hangUpAll();
        if (lines) lines->stop();
        if (front) front->stop();
        raswire::setLinePort(0);
        ras::setAnswerTimeoutMs(0);
        setSettings(SharedSettings{});
    }
    bool ok() const { return ok_; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(httpPort); }

    QTemporaryDir dir;
    server::Store store{server::HashCost::Minimal};
    server::AccountService service{store};
    std::unique_ptr<server::HttpFront> front;
    std::unique_ptr<server::LineStandIns> lines;
    QStringList addresses;
    int httpPort = 0;
    int linePort = 0;

  private:
    bool ok_ = false;
};

}  // namespace dz::test
