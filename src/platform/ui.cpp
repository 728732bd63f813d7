/*
 * Keeps the application title and routes message boxes and web addresses through replaceable
 * function-local statics, so that tests can install a handler or opener in place of a real dialog
 * or browser. show() passes the box to the installed handler and builds a QMessageBox only when no
 * handler is set; plain() and warning() just fill a Box and hand it to show(). A static
 * initialiser registers a callback with the privileged module that posts a warning box to the
 * application object's thread.
 */
#include "platform/ui.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include "platform/privileged.h"

namespace dz {

namespace {
QString& title() {
    // A function-local static is created on first use, so appTitle() works before any other setup;
    // setAppTitle() overwrites it for every later caller.
    static QString t = QString::fromUtf8("翎澜网游加速器 v2.0");
    return t;
}
}  // namespace

QString appTitle() {
    return title();
}

void setAppTitle(const QString& t) {
    title() = t;
}

namespace msgbox {
namespace {
Handler& handler() {
    static Handler h;
    return h;
}
}  // namespace

void setHandler(Handler h) {
    handler() = std::move(h);
}

Answer show(const Box& box) {
    // The handler sees the box exactly as given: an empty caption stays empty, while the real box
    // below falls back to the application title.
    if (handler()) return handler()(box);
    QMessageBox mb(box.parent);
    mb.setWindowTitle(box.caption.isEmpty() ? appTitle() : box.caption);
    mb.setText(box.text);
    switch (box.icon) {
        case Icon::Information:
            mb.setIcon(QMessageBox::Information);
            break;
        case Icon::Warning:
            mb.setIcon(QMessageBox::Warning);
            break;
        case Icon::Question:
            mb.setIcon(QMessageBox::Question);
            break;
        case Icon::Critical:
            mb.setIcon(QMessageBox::Critical);
            break;
        case Icon::None:
            break;
    }
    // Every Buttons value except YesNo gets a single OK button and the answer Ok.
    if (box.buttons == Buttons::YesNo) {
        mb.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Any result other than the Yes button, for example closing the box, maps to No.
        return mb.exec() == QMessageBox::Yes ? Answer::Yes : Answer::No;
    }
    mb.setStandardButtons(QMessageBox::Ok);
    mb.exec();
    return Answer::Ok;
}

void plain(QWidget* parent, const QString& text) {
    Box b;
    b.parent = parent;
    b.text = text;
    show(b);
}

void warning(QWidget* parent, const QString& text) {
    Box b;
    b.parent = parent;
    b.caption = appTitle();
    b.text = text;
    b.icon = Icon::Warning;
    show(b);
}

}  // namespace msgbox

namespace {
std::function<bool(const QString&)>& opener() {
    static std::function<bool(const QString&)> o;
    return o;
}
}  // namespace

void setUrlOpener(std::function<bool(const QString&)> o) {
    opener() = std::move(o);
}

bool openUrl(const QString& url) {
    const QUrl u(url.trimmed(), QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != "http" && scheme != "https") || u.host().isEmpty()) return false;
    // The opener receives QUrl's string form of the address, not the raw argument.
    if (opener()) return opener()(u.toString());
    return QDesktopServices::openUrl(u);
}

namespace {
// Connecting needs rights that this process does not have, and no helper
// serves it: the user is told once, from the window's thread.
const bool kHelperNotice = [] {
    privileged::setUnavailableNotice([] {
        // With no application object yet, the notice is dropped rather than shown.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [] {
                msgbox::Box b;
                b.text = privileged::unavailableText();
                b.icon = msgbox::Icon::Warning;
                msgbox::show(b);
            },
            Qt::QueuedConnection);
    });
    return true;
}();
}  // namespace

}  // namespace dz
