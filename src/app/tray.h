#pragma once

#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace dz {

// The tray icon with its hint and information balloons, and minimising the
// main window to the tray. Without a system tray (offscreen tests) the icon
// stays invisible but hints and balloons are still recorded.
class TrayIcon : public QObject {
    Q_OBJECT
  public:
    TrayIcon(QWidget* window, QMenu* menu);
    void setEnabled(bool on);
    bool isEnabled() const { return enabled_; }
    void setHint(const QString& hint);
    QString hint() const { return hint_; }
    // An information balloon shown for `ms` milliseconds.
    void showBalloon(const QString& title, const QString& text, int ms);
    QString lastBalloonTitle() const { return balloonTitle_; }
    QString lastBalloonText() const { return balloonText_; }
    int balloonCount() const { return balloons_; }
    // Hides the window to the tray; restoreApp() brings it back.
    void minimizeApp();
    void restoreApp();

  private:
    QWidget* window_;
    QSystemTrayIcon* icon_;
    bool enabled_ = false;
    QString hint_, balloonTitle_, balloonText_;
    int balloons_ = 0;
};

}  // namespace dz
