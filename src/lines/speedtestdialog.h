#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "platform/icmp.h"

class QListWidget;
class QPushButton;

namespace dz {

// The speed-test window: one text line per echo request of a single speed
// test, in the style of a command-line ping. Created once, shown beside the
// main window without being modal; closing it only hides it.
class TForm1 : public QDialog {
    Q_OBJECT
  public:
    explicit TForm1(QWidget* parent = nullptr);

    // Settings of the window's echo client.
    struct IcmpClient {
        QString Host;
        int ReceiveTimeout = 1000;  // ms
        int PacketSize = 32;        // data bytes
    } ICMP;

    QListWidget* ListBox1 = nullptr;
    QPushButton* Button1 = nullptr;

    // The main window's line selector text (the reply label), and the single
    // test to run again on retry.
    std::function<QString()> lineSelectorText;
    std::function<void()> retry;

    // Event handlers.
    void FormShow();
    void Button1Click();
    void ICMPReply(const icmp::EchoResult& reply);

    // The line shown for one request: "<label>:  time<1 ms", "<label>:  time=t ms",
    // or "Request timed out.".
    static QString replyLine(const QString& label, const icmp::EchoResult& reply);

  protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace dz
