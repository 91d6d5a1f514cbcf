#pragma once

// The texts a person reads or hears in a window, and the words of another
// platform that none of them may use: the program runs on Linux, so its
// texts name a computer, the tray and the desktop's settings.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

namespace qm::test {

// Labels, button and menu texts, field placeholders, window titles, tooltips
// and accessible names and descriptions of `root` and every widget under it,
// hidden ones included (they show in other states).
inline QStringList visibleTexts(QWidget* root) {
  QStringList out;
  auto add = [&](const QString& text) {
    if (!text.isEmpty()) out << text;
  };
  auto addActions = [&](const QList<QAction*>& actions) {
    for (QAction* a : actions) {
      add(a->text());
      add(a->toolTip() == a->text() ? QString() : a->toolTip());
    }
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    if (w->isWindow()) add(w->windowTitle());
    add(w->toolTip());
    add(w->accessibleName());
    add(w->accessibleDescription());
    if (auto* label = qobject_cast<QLabel*>(w)) add(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text());
    if (auto* field = qobject_cast<QLineEdit*>(w)) add(field->placeholderText());
    if (auto* tool = qobject_cast<QToolButton*>(w); tool && tool->menu()) addActions(tool->menu()->actions());
    addActions(w->actions());
  }
  return out;
}

// The texts among `texts` that name another platform's things. A name that
// another device chose is data, not the program's text: the program shows
// such names as isolated runs (U+2068 … U+2069), which are left out.
inline QStringList foreignPlatformTexts(const QStringList& texts) {
  static const QRegularExpression words(
      QStringLiteral("\\bMacs?\\b|iPhone|iPad|App Store|[Mm]enu [Bb]ar|Finder|[Dd]isk image|macOS|"
                     "Mission Control|Retina|System Settings|Screen Recording|Touch ID|FileVault|\u2318"));
  static const QRegularExpression isolated(QStringLiteral("\u2068[^\u2069]*\u2069"));
  QStringList out;
  for (const QString& text : texts) {
    if (QString(text).remove(isolated).contains(words)) out << text;
  }
  return out;
}

// Fails the running test when a text of `window` names another platform's
// things; `what` says which picture or state it was.
inline void expectPlatformTexts(QWidget* window, const QString& what) {
  const QStringList foreign = foreignPlatformTexts(visibleTexts(window));
  EXPECT_TRUE(foreign.isEmpty()) << what.toStdString() << ": " << foreign.join(" | ").toStdString();
}

}  // namespace qm::test
