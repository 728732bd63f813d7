#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QWidget;

// Small pieces the account and settings dialogs share: a text in both
// languages, a labelled box, and the fixed, screen-centred dialog frame.
namespace dz::forms {

// A text in English and Simplified Chinese; `show()` picks by the language
// rule (Traditional is converted from the Simplified text).
struct Text {
    const char* en;
    const char* zh;
    QString show() const;
};

// A line edit with its label as buddy; `masked` shows "*" for each character.
QLineEdit* labelledEdit(QWidget* parent, const char* labelName, const char* editName, int y,
                        bool masked, QLabel** labelOut = nullptr);

// A dialog with a fixed border, centred on the screen when it is shown.
class FixedDialog : public QDialog {
    Q_OBJECT
  public:
    FixedDialog(QWidget* parent, const char* name, int width, int height, bool onTop);

  protected:
    void showEvent(QShowEvent* e) override;
    // Sets the captions of the current language; runs each time the dialog
    // is shown.
    virtual void FormShow() = 0;
};

}  // namespace dz::forms
