#pragma once

#include "account/formkit.h"
#include "settings/preferences.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace dz {

// The advanced settings dialog (Form7): IP-change hot key, automatic IP
// change, redial, the stop-local and tray options, and the DNS servers. Its
// creation loads the stored preferences into the controls and the session;
// OK applies the DNS choice at once, checks, stores and closes; Cancel
// discards.
class SettingsDialog : public forms::FixedDialog {
    Q_OBJECT
  public:
    explicit SettingsDialog(QWidget* parent = nullptr, prefs::HotKeyControl hotkeys = {});

    // Controls by their designed names.
    QGroupBox* sGroupBox2;  // hot key
    QCheckBox* shortcutkeycheck;
    QComboBox* shortcutname;
    QCheckBox* shortcutdelcheck;
    QGroupBox* sGroupBox1;  // automatic IP change
    QCheckBox* aclcheck;
    QLabel* sLabel1;
    QLineEdit* acltime;
    QLabel* sLabel2;
    QCheckBox* acldelcheck;
    QGroupBox* sGroupBox3;  // redial
    QCheckBox* redialcheck;
    QLabel* sLabel3;
    QLineEdit* redialtime;
    QLabel* sLabel4;
    QGroupBox* sGroupBox4;  // other
    QCheckBox* stoplocalcheck;
    QCheckBox* taskmincheck;
    QGroupBox* sGroupBox5;  // DNS
    QRadioButton* sRadioButton1;
    QRadioButton* sRadioButton2;
    QRadioButton* sRadioButton3;
    QRadioButton* sRadioButton4;
    QRadioButton* sRadioButton5;
    QRadioButton* sRadioButton6;
    QRadioButton* sRadioButton7;
    QLineEdit* dnsiptxt;
    QPushButton* sButton1;
    QPushButton* sButton2;

    // Handlers.
    void FormCreate();
    void sButton1Click();
    void sButton2Click();

    // The controls as values (interval texts trimmed) and back.
    prefs::Preferences values() const;
    void showValues(const prefs::Preferences& p);
    prefs::DnsChoice dnsChoice() const;

  protected:
    void FormShow() override;

  private:
    void build();
    prefs::HotKeyControl hotkeys_;
};

// A fresh settings dialog over `parent`, shown modally and freed afterwards.
void openSettings(QWidget* parent, const prefs::HotKeyControl& hotkeys = {});

}  // namespace dz
