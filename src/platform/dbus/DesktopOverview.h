#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

#include <atomic>

namespace qm::dbus {

// The desktop shell's overview of windows and workspaces, where the shell
// offers it on the session bus: GNOME Shell (its OverviewActive property) or
// KWin (its "Overview" shortcut). Which shell runs is followed on the bus;
// nothing here waits for an answer. Lives on the thread that made it, which
// runs an event loop; available() may be called from any thread.
class DesktopOverview final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kGnomeService = "org.gnome.Shell";
  static constexpr const char* kShortcutsService = "org.kde.kglobalaccel";

  explicit DesktopOverview(QDBusConnection sessionBus, QObject* parent = nullptr);

  bool available() const { return shell_.load() != Shell::none; }
  // Shows the overview, or closes it when it shows.
  void toggle();

 signals:
  // available() changed.
  void availabilityChanged();
  // A look at which shell runs has come to its end (at the start, and each
  // time a shell comes or goes).
  void checked();

 private:
  enum class Shell { none, gnome, kwin };
  void check();
  void set(Shell shell);

  QDBusConnection bus_;
  QDBusServiceWatcher watcher_;
  std::atomic<Shell> shell_{Shell::none};
  int checks_ = 0;  // answers of older checks are dropped
};

}  // namespace qm::dbus
