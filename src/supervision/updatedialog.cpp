/*
 * Builds a fixed-size update prompt with one text label and two buttons, whose texts are first set
 * in Chinese. Each time it is shown, FormShow replaces the title, label and button texts with
 * those of the current language through msg. The download button opens the stored update address,
 * stores "2" in updatechoice and closes. The other button only closes, leaving updatechoice as it
 * was.
 */
#include "supervision/updatedialog.h"

#include <QLabel>
#include <QPushButton>

#include "core/language.h"
#include "core/session.h"
#include "platform/ui.h"

namespace dz {

UpdateDialog::UpdateDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form6"));
    setWindowTitle(QStringLiteral("软件更新"));
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(379, 94);
    sLabel1 = new QLabel(this);
    sLabel1->setObjectName(QStringLiteral("sLabel1"));
    sLabel1->setGeometry(8, 10, 363, 44);
    sLabel1->setWordWrap(true);
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(12);
    sLabel1->setFont(f);
    sLabel1->setStyleSheet(QStringLiteral("color: red;"));
    sLabel1->setText(QStringLiteral("已经有新版，请立即下载更新，否则可能无法使用"));
    sButton1 = new QPushButton(QStringLiteral("立即下载"), this);
    sButton1->setObjectName(QStringLiteral("sButton1"));
    sButton1->setGeometry(48, 60, 80, 25);
    sButton2 = new QPushButton(QStringLiteral("下次再说"), this);
    sButton2->setObjectName(QStringLiteral("sButton2"));
    sButton2->setGeometry(253, 60, 80, 25);
    connect(sButton1, &QPushButton::clicked, this, &UpdateDialog::sButton1Click);
    connect(sButton2, &QPushButton::clicked, this, &UpdateDialog::sButton2Click);
}

// Runs on every show, so a language changed since the last show takes effect.
void UpdateDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    FormShow();
}

void UpdateDialog::FormShow() {
    setWindowTitle(msg("Update", "软件更新"));
    sLabel1->setText(
        msg("There have been updated version, the old version may not be available, "
            "we strongly recommend that you download the latest version",
            "已经有新版，请立即下载更新，否则可能无法使用"));
    sButton1->setText(msg("Download", "立即下载"));
    sButton2->setText(msg("Cancel", "下次再说"));
}

void UpdateDialog::sButton1Click() {
    openUrl(state().mainfrm.updateurl);
    state().mainfrm.updatechoice = QStringLiteral("2");
    close();
}

void UpdateDialog::sButton2Click() {
    close();
}

}  // namespace dz
