#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Network namespaces for the tests: each test makes its own (named after the
// test process's id, so parallel test programs never meet), works inside it
// on the calling thread, and deletes it again. Nothing here touches the
// machine's own namespace beyond creating and deleting these.
namespace dz::test {

// Runs `ip` with the arguments; false (and `error`) when it fails.
bool ip(const QStringList& args, QString* error = nullptr);

// A namespace of our own; with `gatewayPeer`, a second namespace holding the
// far end of a veth pair and the gateway address:
//   this namespace: lo up; v0 (index 12, 02:00:00:00:00:0a) 10.77.0.2/24 with
//   broadcast, default route via 10.77.0.1, a permanent neighbour entry for
//   the gateway (02:00:00:00:00:0b); d0 (index 21, 02:00:00:00:00:1a)
//   10.88.0.5/16 and its peer d1 (index 22, 02:00:00:00:00:1b) without address.
//   gateway namespace: v1 10.77.0.1/24.
class Netns {
  public:
    enum Shape { Empty, Standard };
    explicit Netns(Shape shape);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return ok_; }
    QString error() const { return error_; }
    QString name() const { return name_; }
    QString gatewayName() const { return gateway_; }  // empty for Empty
    // `ip -n <name> ...`
    bool run(const QStringList& args, QString* error = nullptr) const;

  private:
    QString name_, gateway_;
    bool ok_ = false;
    QString error_;
};

// Enters a namespace on the calling thread for the life of the object.
class Inside {
  public:
    explicit Inside(const QString& name);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    bool ok() const { return ok_; }

  private:
    int home_ = -1;
    bool ok_ = false;
};

// True when the calling thread is in another network namespace than the
// process started in (a guard before any change to routes or DNS).
bool awayFromHome();

// Drops capabilities from the calling thread's effective set for the life of
// the object (they stay permitted and come back at the end).
class WithoutCaps {
  public:
    explicit WithoutCaps(const std::initializer_list<int>& caps);
    ~WithoutCaps();
    bool ok() const { return ok_; }

  private:
    quint32 saved_[2] = {0, 0};
    bool ok_ = false;
};

}  // namespace dz::test
