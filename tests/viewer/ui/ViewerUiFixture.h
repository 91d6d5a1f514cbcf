#pragma once

// The viewer's windows over a real viewer service on a fake signaling
// connection in virtual time (see ViewerServiceFixture): the test plays the
// signaling service and the hosts, and drives the windows by object name.

#include "support/Screenshot.h"
#include "support/ScriptedKeyStore.h"
#include "support/Wait.h"
#include "viewer/ViewerServiceFixture.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::test {

// The child of `root` with that object name (null when there is none).
template <class T = QWidget>
T* child(const QObject* root, const QString& name) {
  return root ? root->findChild<T*>(name) : nullptr;
}

// The text of the label with that object name, or "<missing>".
inline QString labelText(const QObject* root, const QString& name) {
  const auto* label = child<QLabel>(root, name);
  return label ? label->text() : QStringLiteral("<missing>");
}

// Whether the widget with that object name exists and would be seen when its
// window is.
inline bool shown(const QWidget* root, const QString& name) {
  const QWidget* w = child(root, name);
  return w && w->isVisibleTo(root->window());
}

// Clicks the button with that object name; false when it is missing or
// cannot be clicked.
inline bool click(const QObject* root, const QString& name) {
  auto* button = child<QAbstractButton>(root, name);
  if (!button || !button->isEnabled() || !button->isVisible()) return false;
  QTest::mouseClick(button, Qt::LeftButton);
  return true;
}

// A picture of `widget` saved as "<name>@<scale>x.png": the same test run
// at another scale leaves its own set.
inline void saveShot(QWidget* widget, const QString& name) {
  QApplication::processEvents();
  const QString scale = QString::number(qApp->devicePixelRatio());
  EXPECT_FALSE(saveScreenshot(widget, name + "@" + scale + "x").isEmpty()) << name.toStdString();
}

// The ways a user closes a sheet without finishing it.
enum class CloseWay { button, escape, closeWindow };
inline constexpr CloseWay kCloseWays[] = {CloseWay::button, CloseWay::escape, CloseWay::closeWindow};

// Closes `sheet` that way; `button` names its cancelling button, `focus` is
// where Escape is typed.
inline void closeSheet(QWidget* sheet, CloseWay way, const QString& button, QWidget* focus) {
  switch (way) {
    case CloseWay::button:
      EXPECT_TRUE(click(sheet, button));
      break;
    case CloseWay::escape:
      QTest::keyClick(focus, Qt::Key_Escape);
      break;
    case CloseWay::closeWindow:
      sheet->close();
      break;
  }
}

class ViewerUiFixture : public ViewerServiceFixture {
 public:
  void presence(const PairedHost& h, bool online) { deliver(ServerMessage::Presence{h.id, online, {}}); }

  // The service over a key vault on a store the test drives (kept as
  // `keyStore`), set up by `setUp` before the vault reads it; its paired
  // list holds `paired`.
  ScriptedKeyStore& makeOnScriptedStore(const QList<PairedHost>& paired,
                                        const std::function<void(ScriptedKeyStore&)>& setUp,
                                        KeyVault::Options options = {}) {
    viewer.reset();
    vault.reset();
    auto* scripted = new ScriptedKeyStore;
    keyStore.reset(scripted);
    MemoryStore earlier;
    PairedList<PairedHost> list(earlier);
    for (const PairedHost& h : paired) list.upsert(h);
    for (auto it = earlier.items.cbegin(); it != earlier.items.cend(); ++it)
      scripted->put(it.key(), it.value());
    setUp(*scripted);
    vault = std::make_unique<KeyVault>(scripted->lend(), KeyVault::applicationAccounts(), options);
    make(paired);
    return *scripted;
  }

  // Lets deferred deletions and window-modal opening run.
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
};

}  // namespace qm::test
