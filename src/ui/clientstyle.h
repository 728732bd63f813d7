#pragma once

#include <QProxyStyle>

namespace dz {

// The program's look on top of the platform style: password fields mask each
// character with "*"; hints show at once, and one pointed at within 100 ms of
// another hiding shows at once too. (A hint stays up for the toolkit's 10 s.)
class ClientStyle : public QProxyStyle {
    Q_OBJECT
  public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

}  // namespace dz
