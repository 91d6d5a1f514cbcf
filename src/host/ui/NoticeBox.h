#pragma once

#include "core/KeyStoreStatus.h"
#include "host/ui/HostPanelModel.h"
#include "kit/RoundedPanel.h"

class QLabel;
class QPushButton;

namespace qm::kit {
class SymbolView;
}

namespace qm {

class HostService;

// A box tinted in the warning colour that tells of something in the way and
// what to do about it: a symbol and a title, a wrapped line, and a button
// when there is something to press. The host menu panel and the setup window
// show the key store's and the session's boxes with it.
class NoticeBox : public kit::RoundedPanel {
  Q_OBJECT
 public:
  // Compact in the panel; the setup window's is in its body text size.
  enum class Size { Compact, Regular };
  NoticeBox(const QString& id, const QString& symbol, Size size, QWidget* parent = nullptr);

  // Shows the texts; no action text hides the button.
  void setText(const panel::NoticeText& text);
  QPushButton* button() const { return button_; }

 signals:
  void actionPressed();

 private:
  panel::NoticeText shown_;
  QLabel* title_;
  QLabel* body_;
  QPushButton* button_;
};

// The key store's box: shown while the keyring is locked (its button asks it
// to unlock, and waits while its prompt is up) or while the host runs with a
// temporary identity, as its keys could not be read.
class KeyStoreNotice : public NoticeBox {
  Q_OBJECT
 public:
  // `keys` may be null: the box never shows.
  KeyStoreNotice(const QString& id, KeyStoreStatus* keys, const HostService& host, Size size,
                 QWidget* parent = nullptr);
  // Brings the box up to date with the key store.
  void render();

 private:
  KeyStoreStatus* keys_;
  const HostService& host_;
};

// The box that says this session cannot be shared and what to do.
class SessionNotice : public NoticeBox {
  Q_OBJECT
 public:
  SessionNotice(const QString& id, Size size, QWidget* parent = nullptr);
};

}  // namespace qm
