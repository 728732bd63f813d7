#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QLineEdit;
class QComboBox;
class QCheckBox;
class QPushButton;
class QGroupBox;
class QFrame;

namespace dz {

class WebView;
class MainWindow;

// The login window: user name, password and language, remembered between
// runs; "登  陆" runs the login sequence (node check, version check, user
// check, preferences, line catalogue) and shows its outcome; a login fills
// the main window's status panel. Only a successful login sets `loginok`;
// any other way out ends the program.
class LoginWindow : public QDialog {
    Q_OBJECT
  public:
    // `main` is the main window the login fills and relabels (none: only
    // this window).
    explicit LoginWindow(MainWindow* main = nullptr, QWidget* parent = nullptr);

    // Controls by their designed names.
    WebView* wb1;
    QGroupBox* sGroupBox1;
    QLabel* sLabel1;
    QLabel* sLabel2;
    QLabel* sLabel3;
    QLineEdit* edt_user;
    QLineEdit* edt_pass;
    QComboBox* lang;
    QCheckBox* chkpass;
    QPushButton* sButton1;
    QPushButton* sButton2;
    QPushButton* sButton3;
    QCheckBox* chkstatus;
    QPushButton* sButton4;
    QPushButton* btn_login;
    QPushButton* btn_exit;
    QFrame* Panel1;
    QLabel* Label3;

    // Handlers.
    void btn_loginClick();
    void btn_exitClick();
    void sButton1Click();
    void sButton2Click();
    void sButton3Click();
    void langChange();
    void langDblClick();

    // Widens the field labels to their captions: where a language's caption
    // is longer than the designed 58 pixels, the fields beside them move right
    // by the difference and keep their right edge.
    void fitLabels();

    // Opens the registration and recharge dialogs once they exist.
    static void setAccountDialogOpeners(std::function<void(QWidget*)> registration,
                                        std::function<void(QWidget*)> recharge);

  signals:
    // The node check announced a new version.
    void newVersionFound();

  protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

  private:
    void FormCreate();
    void showStatus(const QString& text);
    void saveLoginPreferences();

    MainWindow* main_;
};

}  // namespace dz
