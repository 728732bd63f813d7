#pragma once

#include <sys/types.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/netlink.h"
#include "platform/privileged.h"

// The privileged helper's server: the socket, the peer check, the requests
// (protocol in platform/privileged.h) and the per-client recovery.
namespace dz::helper {

struct Options {
    QString socketPath;          // where to listen
    std::optional<gid_t> group;  // members are served (root always is)
    QString journalDir;          // one undo journal per client
    mode_t socketMode = 0660;    // the socket file's mode
};

// The group named `name`; nothing when there is no such group.
std::optional<gid_t> groupId(const QString& name);

// Whether a route request may be done: a host route (/32) to a unicast
// address, or the default route, both unicast in the main table. `why` gets
// the reason of a refusal.
bool routeAllowed(const netlink::Route& r, QString* why);

// A peer with these credentials is served: root, or a member of `group`
// (its primary group or one of its supplementary groups).
bool peerAllowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                 std::optional<gid_t> group);

class Server {
  public:
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Makes the socket's folder and binds the socket; false with `error`.
    bool listen(QString* error);
    // Puts back what a previous run of the helper left in its journals (the
    // default journal and the clients' ones).
    void replayJournals();
    // Serves until `stop` is set (checked at least every 200 ms).
    void run(const std::atomic<bool>& stop);

    struct Client;
    // One request of `c`; the reply, and in `passed` the descriptor it
    // carries (the adapter's, for "adapter.open"). Public for the tests.
    QJsonObject handle(Client& c, const QJsonObject& request, privileged::OwnedFd& passed);

  private:
    void accept();
    bool readFrom(Client& c);  // false: the client is gone or cut off
    void closeClient(size_t index);
    void recover(Client& c);
    // Forgets the adapters of `c` whose device has gone (their client closed
    // the descriptor), undoing their host routes.
    void forgetGoneAdapters(Client& c);
    QJsonObject route(Client& c, const QString& op, const QJsonObject& request);
    QJsonObject resolverSet(Client& c, const QJsonObject& request);
    QJsonObject adapter(Client& c, const QString& op, const QJsonObject& request,
                        privileged::OwnedFd& passed);
    QJsonObject registry(Client& c, const QString& op, const QJsonObject& request);

    Options options_;
    int listenFd_ = -1;
    quint64 serial_ = 0;
    qint64 lastAdapterCheckMs_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace dz::helper
