#pragma once

#include <QString>

namespace dz {

class LoginWindow;
class MainWindow;
struct MainControls;

// The program name in the current language.
QString programName();

// The language change: sets `langid` and relabels the login window it runs on,
// the main window (when there is one) and the application title.
void applyLanguage(int langid, LoginWindow* login, MainWindow* main);

// Relabels the main window's controls for `langid`.
void applyMainTexts(MainControls& c, int langid);

}  // namespace dz
