/*
 * Supplies the bilingual text type, the labelled line edit and the fixed-size dialog base the
 * account dialogs build on. The base calls the subclass's FormShow before every show, so captions
 * follow the current language.
 */
#include "account/formkit.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include "core/language.h"

namespace dz::forms {

// Both strings are UTF-8 literals; msg makes the language choice.
QString Text::show() const {
    return msg(QString::fromUtf8(en), QString::fromUtf8(zh));
}

// The 16-pixel label sits 2 pixels below the 20-pixel box's top, so both centre on y + 10.
// labelOut may be null.
QLineEdit* labelledEdit(QWidget* parent, const char* labelName, const char* editName, int y,
                        bool masked, QLabel** labelOut) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(labelName));
    label->setGeometry(16, y + 2, 110, 16);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(editName));
    edit->setGeometry(132, y, 170, 20);
    if (masked) {
        // The mask character is "*", as the designed password boxes show it.
        edit->setEchoMode(QLineEdit::Password);
        edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    }
    label->setBuddy(edit);
    if (labelOut) *labelOut = label;
    return edit;
}

FixedDialog::FixedDialog(QWidget* parent, const char* name, int width, int height, bool onTop)
    : QDialog(parent) {
    setObjectName(QString::fromLatin1(name));
    Qt::WindowFlags flags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (onTop) flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setFixedSize(width, height);
    QFont f(QStringLiteral("宋体"));
    f.setPixelSize(12);
    setFont(f);
}

void FixedDialog::showEvent(QShowEvent* e) {
    // FormShow runs before the base event so the captions are in place before the window appears.
    // Centring on the available geometry repeats on every show.
    FormShow();
    QDialog::showEvent(e);
    if (QScreen* screen = this->screen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
}

}  // namespace dz::forms
