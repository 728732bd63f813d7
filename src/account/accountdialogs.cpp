/*
 * Validates account-dialog input, maps the service's answers to messages, and builds three dialogs
 * from one data-driven frame. Each dialog is an AccountDialog given a Spec, and the spec's fields
 * become labelled rows. Submit collects the typed texts and runs the spec's check; on a refusal it
 * warns and focuses the named box. Otherwise it sends the trimmed values plus any extra fields
 * through the spec's send function, turns the answer into an Outcome, and closes only when that
 * Outcome says so.
 */
#include "account/accountdialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/session.h"
#include "platform/ui.h"
#include "service/exchanges.h"
#include "system/identity.h"

namespace dz::account {

using forms::Text;

namespace {

// Messages shared by several checks and answer tables, each in English and Simplified Chinese.
constexpr Text kNameEmpty{"The user name cannot be empty", "用户名不能为空"};
constexpr Text kNameChars{"User name can only be letters and numbers or a combination of the two",
                          "用户名只能为字母和数字或两者的组合"};
constexpr Text kConfirmEmpty{"Confirm Password can not be empty", "确认密码不能为空"};
constexpr Text kMismatch{"The two input password do not match", "输入的二次密码不一致"};
constexpr Text kWrongAccount{"The user name or password is incorrect, please check and try again",
                             "用户名或密码不对，请核对后再试"};

// A box absent from the input reads as an empty text, so a missing field fails the same checks as
// an empty one.
QString trimmed(const Input& in, const char* name) {
    return in.value(QString::fromLatin1(name)).trimmed();
}

// The user-name checks every account dialog starts with.
std::optional<Refusal> checkName(const Input& in) {
    const QString user = trimmed(in, "UserID");
    // The empty test must come before isPlainName, which accepts an empty name because its loop
    // never runs.
    if (user.isEmpty()) return Refusal{kNameEmpty, "UserID"};
    if (!isPlainName(user)) return Refusal{kNameChars, "UserID"};
    return std::nullopt;
}

// A new password and its confirmation: at least six characters after
// trimming, a confirmation, and both the same as typed (blanks included).
std::optional<Refusal> checkNewPassword(const Input& in, const char* pass, Text tooShort,
                                        const char* confirm) {
    // Length is measured after trimming, but equality is tested on the raw texts. So "  abc  " is
    // too short even though seven characters were typed, and a mismatch puts the focus on the
    // first password box.
    if (trimmed(in, pass).size() < 6) return Refusal{tooShort, pass};
    if (trimmed(in, confirm).isEmpty()) return Refusal{kConfirmEmpty, confirm};
    if (in.value(pass) != in.value(confirm)) return Refusal{kMismatch, pass};
    return std::nullopt;
}

struct AnswerRow {
    const char* answer;
    Text message;
};

// Only "ok" closes a dialog; an answer missing from the table is `otherwise`.
Outcome outcomeOf(const QString& answer, std::initializer_list<AnswerRow> rows, Text ok,
                  Text otherwise) {
    // "ok" is tested before the rows, so no row can override success. Example: registration answer
    // "2" gives the name-taken message and the dialog stays open; an unlisted "7" gives the
    // general failure.
    if (answer == QLatin1String("ok")) return Outcome{ok, true};
    for (const AnswerRow& r : rows)
        if (answer == QLatin1String(r.answer)) return Outcome{r.message, false};
    return Outcome{otherwise, false};
}

}  // namespace

// Compares UTF-16 units against ASCII ranges, so accented or full-width letters and digits are
// refused, while an empty name passes.
bool isPlainName(const QString& name) {
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
        if (!ok) return false;
    }
    return true;
}

std::optional<Refusal> checkRegistration(const Input& in, bool connected) {
    // Being connected refuses before any field check. The empty focus matches no box, so nothing
    // gets the focus.
    if (connected)
        return Refusal{{"Please disconnect before you operate", "请您断开连接后进行操作"}, {}};
    if (auto r = checkName(in)) return r;
    if (auto r =
            checkNewPassword(in, "Upassword", {"Need at least 6", "密码至少6位"}, "Upassword2"))
        return r;
    // Text in any one of these five boxes, after trimming, ends the checks with success. The
    // refusal below, focused on the password box, comes only when all five are blank.
    for (const char* contact :
         {"User_True", "User_Mobile", "Email_Address", "User_QQ", "User_Address"})
        if (!trimmed(in, contact).isEmpty()) return std::nullopt;
    return Refusal{{"The above 4 at least need to fill in 1", "联系信息至少要填写一项"},
                   "Upassword"};
}

// Checks run in order: name, password, card number, card password. Lengths are counted after
// trimming, so a 17-character card number gets the format message, while 18 or more passes.
std::optional<Refusal> checkRecharge(const Input& in) {
    if (auto r = checkName(in)) return r;
    if (trimmed(in, "Upassword").isEmpty())
        return Refusal{{"Password can not be empty", "密码不能为空"}, "Upassword"};
    const QString card = trimmed(in, "mycardid");
    if (card.isEmpty())
        return Refusal{{"Card number can not be empty", "充值卡号不能为空"}, "mycardid"};
    if (card.size() < 18)
        return Refusal{{"Card number format is wrong", "充值卡号格式不对"}, "mycardid"};
    const QString cardPass = trimmed(in, "mycardpass");
    if (cardPass.isEmpty())
        return Refusal{{"Card password can not be empty", "充值卡密码不能为空"}, "mycardpass"};
    if (cardPass.size() < 12)
        return Refusal{{"Card password format is wrong", "充值卡密码格式不对"}, "mycardpass"};
    return std::nullopt;
}

std::optional<Refusal> checkPasswordChange(const Input& in) {
    if (auto r = checkName(in)) return r;
    if (trimmed(in, "Upassword").isEmpty())
        return Refusal{{"Password cannot be empty", "旧密码不能为空"}, "Upassword"};
    return checkNewPassword(in, "Upassword1", {"Need at least 6", "新密码至少6位"}, "Upassword2");
}

Outcome registrationOutcome(const QString& answer) {
    return outcomeOf(answer,
                     {{"1",
                       {"Has stopped registration function, please contact customer service",
                        "已经停止注册功能，请联系客服"}},
                      {"2",
                       {"User name already exists, please re-enter a new name",
                        "用户名已经存在，请重新输入用户名"}}},
                     {"Successfully registered", "注册成功"},
                     {"Registration failed, please try again", "注册失败，请再试"});
}

Outcome rechargeOutcome(const QString& answer) {
    return outcomeOf(
        answer,
        {{"1", kWrongAccount},
         {"2",
          {"The card number or password is incorrect, please check and try again",
           "充值卡号或密码不对，请核对后再试"}},
         {"3",
          {"This card has expired, please check and try again", "此充值卡已过期，请核对后再试"}}},
        {"Successfully recharged", "充值成功"},
        {"Recharge failed, please try again later", "充值失败，请稍后再试"});
}

Outcome passwordOutcome(const QString& answer) {
    return outcomeOf(answer, {{"1", kWrongAccount}}, {"Successfully updated", "修改成功"},
                     {"update failed, please try again later", "修改失败，请稍后再试"});
}

// ---- The dialog frame ------------------------------------------------------

namespace {
// Pixel layout: the first row's top, the step between rows and the dialog width.
constexpr int kTop = 16;
constexpr int kRow = 30;
constexpr int kWidth = 340;
constexpr int kButtons = 56;  // room for the button row

// Example: the registration form's 8 rows with 22 extra give 16 + 240 + 22 + 56 = 334 pixels; the
// recharge form's 4 rows give 192.
int heightFor(size_t rows, int extra) {
    return kTop + static_cast<int>(rows) * kRow + extra + kButtons;
}
}  // namespace

// spec is read for the base before it is moved into spec_, which works because the base is
// constructed before any member.
AccountDialog::AccountDialog(QWidget* parent, Spec spec)
    : forms::FixedDialog(parent, spec.name, kWidth, heightFor(spec.fields.size(), spec.noteHeight),
                         spec.onTop),
      spec_(std::move(spec)) {
    int y = kTop;
    for (const Field& f : spec_.fields) {
        QLabel* label = nullptr;
        QLineEdit* e = forms::labelledEdit(this, f.label, f.name, y, f.masked, &label);
        rows_.emplace_back(label, e);
        y += kRow;
    }
    // bottom_ is the y just below the last row, where a subclass can place a note within the
    // noteHeight room.
    bottom_ = y;
    // The buttons sit 40 pixels above the bottom edge, for example at 294 in the 334-pixel
    // registration form.
    const int by = height() - 40;
    sButton1 = new QPushButton(this);
    sButton1->setObjectName(QStringLiteral("sButton1"));
    sButton1->setGeometry(70, by, 80, 26);
    sButton1->setDefault(true);
    sButton2 = new QPushButton(this);
    sButton2->setObjectName(QStringLiteral("sButton2"));
    sButton2->setGeometry(190, by, 80, 26);
    sButton2->setAutoDefault(false);
    connect(sButton1, &QPushButton::clicked, this, &AccountDialog::sButton1Click);
    connect(sButton2, &QPushButton::clicked, this, &AccountDialog::sButton2Click);
    // Called during construction, this resolves to AccountDialog::FormShow, not a subclass's
    // version. FixedDialog::showEvent repeats the virtual call on every show.
    FormShow();
}

// Linear search by object name. It returns nullptr for an unknown or empty name, so callers must
// check the result.
QLineEdit* AccountDialog::edit(const QString& name) const {
    for (const auto& [label, e] : rows_)
        if (e->objectName() == name) return e;
    return nullptr;
}

Input AccountDialog::input() const {
    Input in;
    for (const auto& [label, e] : rows_) in.insert(e->objectName(), e->text());
    return in;
}

void AccountDialog::FormShow() {
    setWindowTitle(spec_.caption.show());
    for (size_t i = 0; i < rows_.size(); ++i)
        rows_[i].first->setText(spec_.fields[i].caption.show());
    sButton1->setText(spec_.submit.show());
    sButton2->setText(Text{"Cancel", "取消"}.show());
}

// Checks see the raw texts, while the request carries the trimmed ones. Extra fields, when the
// spec has them, follow the dialog's own. The outcome's message is shown for success and failure
// alike.
void AccountDialog::sButton1Click() {
    const Input in = input();
    if (const std::optional<Refusal> r = spec_.check(in)) {
        msgbox::warning(this, r->message.show());
        if (QLineEdit* e = edit(r->focus)) e->setFocus();
        return;
    }
    http::FormFields fields;
    for (const auto& [label, e] : rows_) fields.append({e->objectName(), e->text().trimmed()});
    if (spec_.extra) fields += spec_.extra();
    const QString answer = spec_.send(fields);
    const Outcome o = spec_.outcome(answer);
    msgbox::warning(this, o.message.show());
    if (o.closes) accept();
}

void AccountDialog::sButton2Click() {
    reject();
}

// ---- The three dialogs -------------------------------------------------------

namespace {

http::FormFields identity() {
    return {{QStringLiteral("usersid"), getusersid().trimmed()},
            {QStringLiteral("usermac"), getusermac().trimmed()},
            {QStringLiteral("userpcname"), getpcname().trimmed()},
            {QStringLiteral("userosname"), getosname().trimmed()}};
}

// Spec members in order: name, caption, onTop, noteHeight, fields, submit, check, extra, send,
// outcome. The 22 pixels of noteHeight hold sLabel9, and the check lambda reads the connected flag
// at each click.
AccountDialog::Spec registrationSpec() {
    return {"Form2",
            {"Register", "帐户注册"},
            true,
            22,
            {{"sLabel1", "UserID", {"UserName:", "用户名:"}, false},
             {"sLabel2", "Upassword", {"Password:", "密码:"}, true},
             {"sLabel3", "Upassword2", {"Confirm Password:", "确认密码:"}, true},
             {"sLabel4", "User_True", {"Full name:", "姓名:"}, false},
             {"sLabel5", "User_Mobile", {"Phone:", "电话:"}, false},
             {"sLabel6", "Email_Address", {"E-Mail:", "邮箱:"}, false},
             {"sLabel7", "User_QQ", {"QQ:", "QQ:"}, false},
             {"sLabel8", "User_Address", {"Address:", "地址:"}, false}},
            {"Submit", "注册"},
            [](const Input& in) { return checkRegistration(in, state().comm.vpnconnected); },
            identity,
            service::registration,
            registrationOutcome};
}

// No extra fields: Submit skips the empty function, so only the four boxes are sent.
AccountDialog::Spec rechargeSpec() {
    return {"Form3",
            {"Top Up by Pre-paid cards", "帐户充值"},
            false,
            0,
            {{"sLabel1", "UserID", {"UserID:", "用户名:"}, false},
             {"sLabel2", "Upassword", {"Password:", "密码:"}, true},
             {"sLabel3", "mycardid", {"Card ID:", "充值卡号:"}, false},
             {"sLabel4", "mycardpass", {"Card Password:", "充值密码:"}, false}},
            {"Submit", "充值"},
            checkRecharge,
            {},
            service::recharge,
            rechargeOutcome};
}

AccountDialog::Spec passwordSpec() {
    return {"Form4",
            {"Update Password", "修改密码"},
            false,
            0,
            {{"sLabel1", "UserID", {"UserID:", "用户名:"}, false},
             {"sLabel2", "Upassword", {"Password:", "旧密码:"}, true},
             {"sLabel3", "Upassword1", {"New Password:", "新密码:"}, true},
             {"sLabel4", "Upassword2", {"Confirm Password:", "确认密码:"}, true}},
            {"Submit", "修改"},
            checkPasswordChange,
            {},
            service::passwordChange,
            passwordOutcome};
}

// The dialog lives on the stack; exec blocks until it is accepted or rejected, and leaving the
// scope destroys it.
template <typename D>
void openModal(QWidget* parent) {
    D dialog(parent);
    dialog.exec();
}

}  // namespace

RegistrationDialog::RegistrationDialog(QWidget* parent)
    : AccountDialog(parent, registrationSpec()) {
    // The note goes 6 pixels above bottom(), inside the 22-pixel room; with 8 rows that puts it at
    // y 250.
    sLabel9 = new QLabel(this);
    sLabel9->setObjectName(QStringLiteral("sLabel9"));
    sLabel9->setGeometry(132, bottom() - 6, 190, 18);
    sLabel9->setStyleSheet(QStringLiteral("color: red;"));
    // The base constructor's FormShow ran before sLabel9 existed and set only the base captions,
    // so the note's text is set here.
    RegistrationDialog::FormShow();
}

void RegistrationDialog::FormShow() {
    AccountDialog::FormShow();
    sLabel9->setText(Text{"need to fill in 1", "联系信息至少要填写一项"}.show());
}

RechargeDialog::RechargeDialog(QWidget* parent) : AccountDialog(parent, rechargeSpec()) {}

PasswordDialog::PasswordDialog(QWidget* parent) : AccountDialog(parent, passwordSpec()) {}

void openRegistration(QWidget* parent) {
    openModal<RegistrationDialog>(parent);
}
void openRecharge(QWidget* parent) {
    openModal<RechargeDialog>(parent);
}
void openPasswordChange(QWidget* parent) {
    openModal<PasswordDialog>(parent);
}

}  // namespace dz::account
