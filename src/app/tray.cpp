/*
 * Paints the application icon at run time and wraps a system tray icon that restores the window on
 * a click or double-click. The tray icon is a child of this object, which is a child of the
 * window, so both are destroyed with the window. showBalloon and minimizeApp check enabled_
 * together with the tray, so the window is only hidden when a visible tray can bring it back.
 * Balloons are recorded and counted even when they are not shown.
 */
#include "app/tray.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

namespace dz {

namespace {
// A 32-pixel, antialiased filled circle with two bold white letters, 16 pixels high, centred on a
// transparent background.
QIcon appIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(55, 109, 125));
    p.setPen(Qt::NoPen);
    p.drawEllipse(2, 2, 28, 28);
    p.setPen(Qt::white);
    QFont f;
    f.setPixelSize(16);
    f.setBold(true);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("VU"));
    return QIcon(pm);
}
}  // namespace

TrayIcon::TrayIcon(QWidget* window, QMenu* menu)
    : QObject(window), window_(window), icon_(new QSystemTrayIcon(appIcon(), this)) {
    icon_->setContextMenu(menu);
    // The same icon also becomes the icon of every window in the application.
    QApplication::setWindowIcon(icon_->icon());
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) restoreApp();
    });
}

void TrayIcon::setEnabled(bool on) {
    enabled_ = on;
    // enabled_ is kept even without a tray, so later calls still see the setting.
    if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->setVisible(on);
}

void TrayIcon::setHint(const QString& hint) {
    hint_ = hint;
    icon_->setToolTip(hint);
}

void TrayIcon::showBalloon(const QString& title, const QString& text, int ms) {
    balloonTitle_ = title;
    balloonText_ = text;
    // Counted whether or not the balloon appears.
    ++balloons_;
    if (enabled_ && icon_->isVisible())
        icon_->showMessage(title, text, QSystemTrayIcon::Information, ms);
}

void TrayIcon::minimizeApp() {
    // Without a tray to come back from, minimise instead of hiding.
    if (enabled_ && QSystemTrayIcon::isSystemTrayAvailable()) {
        // Hidden, so restoreApp through the tray icon is the way back.
        window_->hide();
    } else {
        window_->showMinimized();
    }
}

void TrayIcon::restoreApp() {
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

}  // namespace dz
