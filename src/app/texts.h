#pragma once

#include <QString>

namespace dz {

class LoginWindow;
struct MainControls;

// The program name in the current language.
QString programName();

// The language change: sets `langid` and relabels the login window it runs on,
// the main window (when it exists) and the application title.
void applyLanguage(int langid, LoginWindow* login);

// Relabels the main window's controls for `langid`.
void applyMainTexts(MainControls& c, int langid);

}  // namespace dz
