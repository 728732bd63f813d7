#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "account/formkit.h"
#include "service/http.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The account dialogs: registration (Form2), recharge with a prepaid card
// (Form3) and password change (Form4). Each checks its input locally, sends
// one form post to the account service and reports the answer.
namespace dz::account {

// The texts typed into a dialog, by the designed name of their box.
using Input = QHash<QString, QString>;

// A check that failed: the message and the box that gets the focus (none
// when empty).
struct Refusal {
    forms::Text message;
    QString focus;
};

// What the service's answer means to the user.
struct Outcome {
    forms::Text message;
    bool closes = false;  // the dialog closes (success); otherwise it stays open
};

// User names are ASCII letters and digits only.
bool isPlainName(const QString& name);

// The local checks, in order; the first that fails is returned.
std::optional<Refusal> checkRegistration(const Input& in, bool connected);
std::optional<Refusal> checkRecharge(const Input& in);
std::optional<Refusal> checkPasswordChange(const Input& in);

// The answer tables (compared exactly; anything else is a failure).
Outcome registrationOutcome(const QString& answer);
Outcome rechargeOutcome(const QString& answer);
Outcome passwordOutcome(const QString& answer);

// One account dialog: labelled boxes in a column, "submit" and "cancel".
class AccountDialog : public forms::FixedDialog {
    Q_OBJECT
  public:
    struct Field {
        const char* label;  // designed name of its label
        const char* name;   // designed name of the box, also the request field
        forms::Text caption;
        bool masked;
    };
    struct Spec {
        const char* name;
        forms::Text caption;
        bool onTop;
        int noteHeight;  // room under the fields for a note
        std::vector<Field> fields;
        forms::Text submit;
        std::function<std::optional<Refusal>(const Input&)> check;
        // The values the client adds after the dialog's fields.
        std::function<http::FormFields()> extra;
        std::function<QString(const http::FormFields&)> send;
        std::function<Outcome(const QString&)> outcome;
    };

    AccountDialog(QWidget* parent, Spec spec);

    QLineEdit* edit(const QString& name) const;
    QPushButton* sButton1;
    QPushButton* sButton2;

    // Submit: checks, request, answer.
    void sButton1Click();
    // Cancel: closes the dialog.
    void sButton2Click();

  protected:
    void FormShow() override;
    Input input() const;
    int bottom() const { return bottom_; }

  private:
    Spec spec_;
    std::vector<std::pair<QLabel*, QLineEdit*>> rows_;
    int bottom_ = 0;
};

class RegistrationDialog : public AccountDialog {
    Q_OBJECT
  public:
    explicit RegistrationDialog(QWidget* parent = nullptr);
    QLabel* sLabel9;  // the red note under the contact fields

  protected:
    void FormShow() override;
};

class RechargeDialog : public AccountDialog {
    Q_OBJECT
  public:
    explicit RechargeDialog(QWidget* parent = nullptr);
};

class PasswordDialog : public AccountDialog {
    Q_OBJECT
  public:
    explicit PasswordDialog(QWidget* parent = nullptr);
};

// Each opening makes a fresh dialog over `parent`, shows it modally and
// frees it afterwards.
void openRegistration(QWidget* parent);
void openRecharge(QWidget* parent);
void openPasswordChange(QWidget* parent);

}  // namespace dz::account
