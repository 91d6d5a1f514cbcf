#pragma once

#include "core/Sleeper.h"
#include "host/DisplayPort.h"
#include "host/VirtualDisplayManager.h"
#include "host/WindowLayout.h"

#include <QRectF>
#include <QSizeF>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

// The high-resolution desktop of one host session: a HiDPI virtual display as
// large in points as the viewer's screen, which the shared physical display
// mirrors, with the windows of the shared display moved onto it, scaled to
// its size. Given up, the mirroring ends, the display goes and the windows go
// back: to their old frames, or, for windows the user moved or resized
// meanwhile, to the same relative place on the physical display.
//
// Where the platform cannot mirror (X11), mirroring is refused and the
// session keeps sharing the physical display as it is.
//
// Every operation blocks (waits for the platform, window moves) and runs off
// the main thread, inside the session's display gate, so no two overlap.
// displayID() and points() may be read from any thread.
class HiDpiDesktop {
 public:
  struct Placed {
    WindowHandle element = 0;
    QRectF original;                    // its frame before it was moved
    QRectF target;                      // the frame it was given on the virtual display
    std::optional<QRectF> lastOnHiDpi;  // read just before mirroring ended
  };

  static constexpr const char* kDisplayName = "Quillomere HiDPI";
  static constexpr Duration kAfterCreate = std::chrono::milliseconds(1200);
  static constexpr Duration kAfterRefusal = std::chrono::milliseconds(1000);
  static constexpr Duration kAfterMirror = std::chrono::milliseconds(1500);
  static constexpr Duration kAfterRemove = std::chrono::milliseconds(1500);
  static constexpr int kMirrorAttempts = 3;
  // A window further than this from its target (sum of the differences of x,
  // y, width and height) was moved by the user.
  static constexpr double kMovedByUser = 4;

  HiDpiDesktop(std::shared_ptr<DisplayPort> displays, WindowLayout& windows,
               Sleeper& sleeper = Sleeper::system(), DisplayRegistry& registry = DisplayRegistry::process());
  ~HiDpiDesktop();
  HiDpiDesktop(const HiDpiDesktop&) = delete;
  HiDpiDesktop& operator=(const HiDpiDesktop&) = delete;

  // Makes the virtual display (width and height cut to whole points) and
  // notes the windows there are now; none when the platform makes none.
  std::optional<DisplayId> create(double pointWidth, double pointHeight, DisplayId sharedDisplay);
  // Makes the shared display mirror the virtual one (up to three attempts)
  // and moves its windows onto the virtual display; false when refused.
  bool mirror(DisplayId sharedDisplay);
  // Notes where the moved windows are now and ends the mirroring.
  void unmirror();
  // Ends the mirroring, removes the virtual display and moves the windows back.
  void remove();

  // The virtual display while it exists, and the size asked for at creation.
  std::optional<DisplayId> displayID() const;
  std::optional<QSizeF> points() const;

  // `frame` carried from `from` to `to`, scaled by their sizes and brought to
  // whole points (halves away from zero); unchanged when `from` has no area.
  static QRectF map(const QRectF& frame, const QRectF& from, const QRectF& to);

 private:
  QRectF boundsOf(DisplayId id) const;

  std::shared_ptr<DisplayPort> displays_;
  WindowLayout& windows_;
  Sleeper& sleeper_;
  VirtualDisplayManager manager_;

  mutable std::mutex mutex_;  // guards displayID_ and points_ for readers elsewhere
  std::optional<DisplayId> displayID_;
  std::optional<QSizeF> points_;

  std::optional<DisplayId> mirrored_;  // the display mirroring it now
  std::vector<WindowLayout::Window> windowsBefore_;
  std::vector<Placed> placed_;
  QRectF sharedBounds_;
  QRectF hiDpiBounds_;
  // The display that mirrored it, kept after the mirroring ends: the windows
  // go back there.
  std::optional<DisplayId> lastShared_;
};

}  // namespace qm
