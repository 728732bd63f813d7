/*
 * Serves a demo-seeded temporary store on a free loopback port, stored as its account host; any
 * failed step leaves port_ 0.
 */
#include "standin.h"

namespace dz::test {

StandIn::StandIn() {
    if (!store_.open(dir_.path() + "/service.db") || !store_.seedDemo()) return;
    front_ = std::make_unique<server::HttpFront>(service_);
    const int port = front_->listen("127.0.0.1:0");
    if (port > 0 && store_.setOption("accounthost", QStringLiteral("127.0.0.1:%1").arg(port)))
        port_ = port;
}

StandIn::~StandIn() {
    if (front_) front_->stop();
}

}  // namespace dz::test
