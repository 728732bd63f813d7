#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace dz {

// What a login attempt came to, for the login window to show.
struct LoginOutcome {
    enum class Result {
        Refused,   // the window stays open; `box` tells why
        Closed,    // the window closes without a login (an update was chosen)
        LoggedIn,  // the session holds the account; the window closes
    };
    enum class Focus { None, User, Pass };
    enum class Panel { Unchanged, Hidden, Status };

    Result result = Result::Refused;
    QString box;           // a message to show, or empty
    bool warning = false;  // the box is a warning with the program's caption
    Panel panel = Panel::Unchanged;
    QString status;  // the status panel's text when `panel` is Status
    Focus focus = Focus::None;
    QString openUrl;  // a page to open after the window closed
    bool expired = false;
    QString user;      // trimmed
    QString userinfo;  // the user check's answer
};

// The login sequence: node check, version check, user check and line
// catalogue, filling the session state. The window supplies the texts typed
// and shows the outcome; the sequence shows nothing itself.
class LoginSequence : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    LoginOutcome run(const QString& userText, const QString& passText);

    // Offers the update; true when the user chose it (the window then closes).
    std::function<bool()> offerUpdate;

  signals:
    // A status text to show at once, while the sequence goes on.
    void status(const QString& text);
    // A message to show at once, while the sequence goes on.
    void notice(const QString& text);
    // The node check announced a new version.
    void newVersionFound();
};

}  // namespace dz
