/*
 * Turns stop signals into a Qt callback through a socket pair. The handler writes the signal
 * number as one byte, and a socket notifier reads it on the event loop's thread. Only one watch
 * holds the pair at a time; later ones stay inert with ok() false.
 */
#include "platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace dz {

sigset_t blockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stops;
}

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int gPipe[2] = {-1, -1};
std::atomic<bool> gActive{false};
struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];

extern "C" void handleSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    // Only write(2) runs here; the non-blocking socket drops the byte when full instead of
    // stalling, and errno is restored.
    if (gPipe[1] >= 0) (void)::write(gPipe[1], &b, 1);
    errno = saved;
}

}  // namespace

TerminationWatch::TerminationWatch(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    if (gActive.exchange(true)) return;  // one watch at a time
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gPipe) != 0) {
        gActive = false;
        return;
    }
    notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationWatch::onReadable);
    struct sigaction sa {};
    sa.sa_handler = handleSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &sa, &gPrevious[i]);
    ok_ = true;
}

TerminationWatch::~TerminationWatch() {
    if (!ok_) return;
    // Previous actions come back before the pair closes, so the handler never writes to a closed
    // descriptor.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    delete notifier_;
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
    gActive = false;
}

void TerminationWatch::onReadable() {
    unsigned char b = 0;
    int last = 0;
    while (::read(gPipe[0], &b, 1) == 1) last = b;
    if (last && onSignal_) {
        try {
            onSignal_(last);
        } catch (...) {
        }
    }
}

}  // namespace dz
