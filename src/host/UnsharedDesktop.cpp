/*
 * Swaps three parts of a session environment for inert ones: capture that throws when displays are
 * listed or a stream is started, input that discards events and reports no pointer position, and a
 * null focus source.
 */
#include "host/UnsharedDesktop.h"

#include "host/CaptureBackend.h"
#include "host/InputSink.h"

namespace qm {
namespace {

class RefusedCapture final : public CaptureBackend {
 public:
  std::vector<DisplayId> shareableDisplays() override { throw refusal(); }
  std::unique_ptr<CaptureStream> start(const StreamConfig&, StreamCallbacks) override { throw refusal(); }
  bool hasAccess() override { return false; }

 private:
  static CaptureFailure refusal() {
    return CaptureFailure(QStringLiteral("this desktop session cannot be shared"), true);
  }
};

class DroppedInput final : public InputSink {
 public:
  std::optional<QPointF> pointerLocation() override { return std::nullopt; }
  void movePointer(QPointF) override {}
  void button(MouseButton, bool, QPointF, int) override {}
  void scroll(int, int) override {}
  double scrollStepPixels() const override { return 10.0; }
  void key(int, bool) override {}
  void typeText(const QString&) override {}
  Duration doubleClickInterval() override { return 400ms; }
};

}  // namespace

HostSessionEnv unsharedSessionEnv(HostSessionEnv env) {
  // The environment gets a bare pointer to this, so it cannot be a local. It holds no state, which
  // lets all sessions share the one object.
  static DroppedInput input;  // outlives every session
  env.capture = std::make_shared<RefusedCapture>();
  env.input = &input;
  env.focusSource = nullptr;
  return env;
}

}  // namespace qm
