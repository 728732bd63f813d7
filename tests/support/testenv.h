#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace dz::test {

// Points the registry stores (current user and local machine) at a fresh
// temporary folder for the life of the object, and resets the session state.
class TempStores {
  public:
    TempStores();
    ~TempStores();
    QString dir() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
    QByteArray oldXdg_, oldMachine_;
};

// True when running as root; namespace tests skip otherwise.
bool isRoot();

// A disabled timer of `parent` with its designed name and its interval in
// the current time scale, as the main window makes them.
QTimer* namedTimer(QObject* parent, const char* name, int ms);

}  // namespace dz::test
