#pragma once

#include <QString>

namespace dz {

// Simplified <-> Traditional Chinese, character by character (the output has
// the input's length; Latin text and characters without another form pass
// unchanged). An empty input gives an empty output.
QString toTraditional(const QString& text);
QString toSimplified(const QString& text);

// The message rule: English when `langid` is 2; the Simplified text converted
// to Traditional when it is 3; otherwise the Simplified text.
QString msgFor(int langid, const QString& en, const QString& zh);
// The same with the session's `langid`.
QString msg(const QString& en, const QString& zh);
// A Chinese text in the current Chinese variant (converted when `langid` is 3).
QString zh(const QString& simplified);
bool isEnglish();

// Endpoint language suffix: "_en", "_tw" or "".
QString langSuffix();

}  // namespace dz
