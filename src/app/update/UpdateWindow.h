#pragma once

#include "app/update/Updater.h"

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qm::app {

// "Check for Updates…": a small window that shows what the updater is doing
// (checking, up to date, a newer version available, downloading with its
// progress, ready to install, failed with the reason, or that updates come
// from the system's package manager) and offers the one step that fits.
// Made once; closing only hides it.
class UpdateWindow : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateWindow(QWidget* parent = nullptr);

  // Follows `updater`'s state and drives it from the buttons.
  void attach(Updater& updater);
  // Shows `state` (for the attached updater, called on each change).
  void show(const Updater::State& state);
  // Fronts the window.
  void present();

  QLabel* title() const { return title_; }
  QLabel* detail() const { return detail_; }
  QProgressBar* progress() const { return progress_; }
  QPushButton* primary() const { return primary_; }
  QPushButton* secondary() const { return secondary_; }

 signals:
  void downloadRequested();
  void checkRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  enum class Action { close, download, check };
  void setButtons(const QString& primary, Action action, const QString& secondary = {});

  QString currentVersion_;
  QLabel* title_;
  QLabel* detail_;
  QProgressBar* progress_;
  QPushButton* primary_;
  QPushButton* secondary_;
  Action primaryAction_ = Action::close;
};

}  // namespace qm::app
