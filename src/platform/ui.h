#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace dz {

// The application title: the program's name in the interface language. Boxes
// and the main windows are captioned with it. It is kept here rather than as
// the toolkit's display name, which the toolkit would append to every window
// caption.
QString appTitle();
void setAppTitle(const QString& title);

// Modal message boxes behind a seam: the product shows a QMessageBox, tests
// install a handler that records the box and answers it.
namespace msgbox {

enum class Icon { None, Information, Warning, Question, Critical };
enum class Buttons { Ok, YesNo };
enum class Answer { Ok, Yes, No };

struct Box {
    QWidget* parent = nullptr;
    QString caption;
    QString text;
    Icon icon = Icon::None;
    Buttons buttons = Buttons::Ok;
};

using Handler = std::function<Answer(const Box&)>;

// Shows the box modally (the event loop keeps running) and returns the answer.
Answer show(const Box& box);
// A plain box with only the text and an OK button.
void plain(QWidget* parent, const QString& text);
// A warning box captioned with the application title.
void warning(QWidget* parent, const QString& text);
// Installs a handler in place of the real box; an empty handler restores it.
void setHandler(Handler h);

}  // namespace msgbox

// Opens a web address with the desktop's default handler. Only http and
// https addresses are opened; anything else is refused (returns false).
bool openUrl(const QString& url);
// Tests see the addresses instead of a browser starting.
void setUrlOpener(std::function<bool(const QString&)> opener);

}  // namespace dz
