#pragma once

#include "core/VideoFrame.h"
#include "host/DisplayPort.h"

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qm {

// What one capture stream produces.
struct StreamConfig {
  DisplayId display = kNoDisplay;
  int width = 0;  // output size in pixels; the display's picture is scaled to it
  int height = 0;
  int maxFrameRate = 60;  // the most pictures a second; a change is read no sooner
  bool showCursor = true;
};

// Why a stream ended by itself.
struct StreamStop {
  enum class Kind {
    permissionDenied,  // capture is not permitted (any more)
    displayGone,       // the display went away or changed its size
    failed,            // anything else (the connection to the display server, ...)
  };
  Kind kind = Kind::failed;
  QString description;
};

// A failure of the capture platform: a display list that cannot be read or a
// stream that cannot start.
struct CaptureFailure : std::runtime_error {
  explicit CaptureFailure(const QString& description, bool permissionDenied = false)
      : std::runtime_error(description.toStdString()), permissionDenied(permissionDenied) {}
  bool permissionDenied;
};

// A running stream. Created, updated and stopped on the capture queue; its
// callbacks come on the capture queue too.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // New output size and frame rate; false when they could not be applied
  // (the stream keeps running as it was).
  virtual bool update(const StreamConfig& config) = 0;
  // Ends the stream; no callback comes after it returns. Idempotent.
  virtual void stop() = 0;
};

struct StreamCallbacks {
  // A complete new picture of the display at the configured size.
  std::function<void(std::shared_ptr<I420Frame>)> frame;
  // The stream ended by itself; called at most once, and never after stop().
  std::function<void(const StreamStop&)> stopped;
};

// The platform's screen capture (Linux: platform/x11/X11CaptureBackend, XShm
// paced by XDamage; tests: a fake).
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The displays that can be captured now, in the platform's order. Throws
  // CaptureFailure when they cannot be read. Any thread.
  virtual std::vector<DisplayId> shareableDisplays() = 0;
  // Starts capturing. Called on the capture queue; throws CaptureFailure when
  // the stream cannot start.
  virtual std::unique_ptr<CaptureStream> start(const StreamConfig& config, StreamCallbacks callbacks) = 0;
  // Whether this process may capture the screen at all. Any thread.
  virtual bool hasAccess() = 0;
};

}  // namespace qm
