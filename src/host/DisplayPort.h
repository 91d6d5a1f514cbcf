#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace qm {

// A display's id: 32 bits, stable while the display is online, never 0.
using DisplayId = quint32;
// "No display", as the platform answers when it has none to name.
inline constexpr DisplayId kNoDisplay = 0;

// One online display as the platform reports it.
struct DisplayInfo {
  DisplayId id = kNoDisplay;
  // The platform's name for it; empty when it has none.
  QString name;
  // Global coordinates in points, origin at the top left of the desktop
  // (root-window pixels on X11, where a point is a pixel).
  QRect bounds;
  // Size of its current mode in pixels; 0 by 0 when it has no mode.
  int pixelWidth = 0;
  int pixelHeight = 0;
  bool isMain = false;
  // The display whose picture this one shows, while it is a mirror.
  std::optional<DisplayId> mirrorOf;

  // Its size in pixels: that of its mode, or of its bounds when it has none.
  QSize pixelSize() const {
    return pixelWidth > 0 && pixelHeight > 0 ? QSize(pixelWidth, pixelHeight) : bounds.size();
  }
};

// What a virtual display is made with.
struct VirtualDisplaySpec {
  QString name;
  int width = 0;  // points
  int height = 0;
  bool hiDPI = false;
  int maxPixelsWide = 0;
  int maxPixelsHigh = 0;
  double widthMm = 0;
  double heightMm = 0;
  quint32 vendorId = 0;
  quint32 productId = 0;
  quint32 serialNumber = 0;
  double refreshRate = 0;  // of its single mode, width by height
};

// A display that exists only in software. It lives exactly as long as this
// object: destroying it ends the display.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  virtual DisplayId id() const = 0;
};

// The host's view of the displays: what is online, software displays of its
// own, mirroring and change notices. Linux: platform/x11/X11DisplayBackend
// (RandR monitors); tests: a fake. Every operation may be called from any
// thread; implementations serialise their platform calls themselves.
class DisplayPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~DisplayPort() override = default;

  // The displays online now, in the platform's order.
  virtual std::vector<DisplayInfo> onlineDisplays() = 0;
  // The main display, or kNoDisplay when none is online.
  virtual DisplayId mainDisplay() = 0;
  // Makes a software display; null when the platform refuses.
  virtual std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplaySpec& spec) = 0;
  // Makes `display` show the picture of `master`, or, with no master, ends its
  // mirroring. False when the platform refused the whole change (nothing
  // changed then).
  virtual bool configureMirror(DisplayId display, std::optional<DisplayId> master) = 0;
  // False where no display can ever mirror another: then nothing is made for
  // a mirroring that would only be refused.
  virtual bool canMirror() const = 0;

  // Convenience over onlineDisplays().
  std::optional<DisplayInfo> find(DisplayId id) {
    for (auto& d : onlineDisplays())
      if (d.id == id) return d;
    return std::nullopt;
  }
  bool isOnline(DisplayId id) { return find(id).has_value(); }

 signals:
  // The display configuration changed (a display came, went, moved or changed
  // its mode). Emitted from the thread the port lives on; several changes may
  // come as a burst.
  void displaysChanged();
};

}  // namespace qm
