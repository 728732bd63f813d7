/*
 * Builds the fixed-size, non-modal speed-test window by hand: a list of reply lines and a retry
 * button. The captions are set at construction and again on every show, so a language change
 * appears the next time the window is shown. The retry button empties the list and calls the retry
 * callback if one is set. Each echo result becomes one line, labelled with the first
 * comma-separated field of the selector text.
 */
#include "lines/speedtestdialog.h"

#include <QListWidget>
#include <QPushButton>
#include <cmath>

#include "core/language.h"
#include "system/codecs.h"

namespace dz {

TForm1::TForm1(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("Form1"));
    setModal(false);
    setFixedSize(254, 205);
    ListBox1 = new QListWidget(this);
    ListBox1->setObjectName(QStringLiteral("ListBox1"));
    ListBox1->setGeometry(8, 8, 238, 156);
    Button1 = new QPushButton(this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(87, 172, 80, 25);
    Button1->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    FormShow();
}

void TForm1::FormShow() {
    setWindowTitle(msg(QStringLiteral("Test Speed"), QStringLiteral("速度测试")));
    Button1->setText(msg(QStringLiteral("Retry Test"), QStringLiteral("重新测试")));
}

void TForm1::showEvent(QShowEvent* event) {
    FormShow();
    QDialog::showEvent(event);
}

void TForm1::Button1Click() {
    ListBox1->clear();
    if (retry) retry();
}

QString TForm1::replyLine(const QString& label, const icmp::EchoResult& reply) {
    const QString timedOut = QStringLiteral("Request timed out.");
    if (reply.status != icmp::Status::Reply) return timedOut;
    // The round-trip time is floored. Example: 0.9 ms gives "time<1 ms", 12.7 ms gives "time=12
    // ms", and 1000 ms or more is shown as a timeout.
    const double t = std::floor(reply.rttMs);
    // label + ":  time" + "<" 1 or "=" t + " ms" (built by concatenation, so a
    // label holding "%1" stays as it is)
    if (t < 1.0) return label + QStringLiteral(":  time<1 ms");
    if (t < 1000.0)
        return label + QStringLiteral(":  time=") + QString::number(static_cast<int>(t)) +
               QStringLiteral(" ms");
    return timedOut;
}

void TForm1::ICMPReply(const icmp::EchoResult& reply) {
    const QString text = lineSelectorText ? lineSelectorText() : QString();
    // Without the callback the label is empty, and the line starts with ":  time".
    const QString label = splitfields(text, QStringLiteral(","), 5).value(0);
    ListBox1->addItem(replyLine(label, reply));
}

}  // namespace dz
