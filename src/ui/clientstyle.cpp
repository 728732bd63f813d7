/*
 * Overrides three style hints of the proxied platform style: the password mask character and the
 * tooltip wake and fall-asleep delays in milliseconds. Every other hint goes to the base style.
 */
#include "ui/clientstyle.h"

namespace dz {

int ClientStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                           QStyleHintReturn* returnData) const {
    switch (hint) {
        case SH_LineEdit_PasswordCharacter:
            return '*';
        case SH_ToolTip_WakeUpDelay:
            return 0;
        case SH_ToolTip_FallAsleepDelay:
            return 100;
        default:
            return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

}  // namespace dz
