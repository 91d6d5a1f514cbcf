#pragma once

// The Secret Service's own unlock prompt (gnome-keyring's, on the test's X
// display), answered the way a person would: the password typed and Return,
// or Escape.

#include "support/Wait.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace qm::test {

// The prompt's window if it is shown now, else "".
inline QString shownKeyringPrompt() {
  QProcess search;
  search.start("xdotool", {"search", "--onlyvisible", "--name", "Unlock"});
  search.waitForFinished(5000);
  return QString::fromLatin1(search.readAllStandardOutput()).section('\n', 0, 0).trimmed();
}

// The prompt's window once it is shown, within `ms`; "" if it never is.
inline QString keyringPromptWindow(int ms = 30000) {
  QString window;
  waitUntil([&] { return !(window = shownKeyringPrompt()).isEmpty(); }, ms);
  return window;
}

// Waits for the prompt, then types `password` and Return into it (or, with
// no password, presses Escape). False when no prompt came.
inline bool answerKeyringPrompt(const QString& password, int ms = 30000) {
  const QString window = keyringPromptWindow(ms);
  if (window.isEmpty()) return false;
  QProcess::execute("xdotool", {"windowfocus", "--sync", window});
  if (password.isEmpty()) return QProcess::execute("xdotool", {"key", "Escape"}) == 0;
  return QProcess::execute("xdotool", {"type", "--delay", "20", password}) == 0 &&
         QProcess::execute("xdotool", {"key", "Return"}) == 0;
}

}  // namespace qm::test
