#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace dz {

// The update offer: "立即下载" opens the download page and records the choice
// in `updatechoice`; "下次再说" just closes.
class UpdateDialog : public QDialog {
    Q_OBJECT
  public:
    explicit UpdateDialog(QWidget* parent = nullptr);
    QLabel* sLabel1;
    QPushButton* sButton1;
    QPushButton* sButton2;

    void FormShow();
    void sButton1Click();
    void sButton2Click();

  protected:
    void showEvent(QShowEvent* e) override;
};

}  // namespace dz
