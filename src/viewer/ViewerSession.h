#pragma once

#include "core/ControlMessage.h"
#include "core/LinkStats.h"
#include "core/PeerLink.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

// The host's focused text field as the viewer sees it.
struct TextFocus {
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
  };

  // A text field has the keyboard focus on the host.
  bool active = false;
  // The field's or caret's rectangle, normalised to the shared display
  // (origin top left); none when the host sent none or a value out of range.
  std::optional<Rect> rect;

  // Largest magnitude of a coordinate or size that is believed.
  static constexpr double kMaxMagnitude = 2.0;

  // The rectangle is kept only when all four values are present and finite
  // with a magnitude of at most kMaxMagnitude.
  static TextFocus fromMessage(const ControlMessage::TextFocus& message);

  friend bool operator==(const TextFocus&, const TextFocus&) = default;
};

// The viewer's end of one accepted session: takes over the data channels
// that the host opens ("ctl" ordered, "mv" unordered without retransmits),
// sends input and requests on them and hands on what the host sends.
//
// Threads: the link and its channels report on the WebRTC thread. There the
// session only takes over an announced channel and decodes messages;
// everything else (fields, sends, every callback below) runs on the main
// thread, reached through `post`. After detach() no callback runs any more,
// also not for a message decoded just before. A message larger than
// kMaxControlMessageBytes is dropped unread.
//
//   auto session = ViewerSession::create(link);
//   session->onDisplays = [](const QList<DisplayDescriptor>& list, quint32 current) { ... };
//   session->send(ControlMessage::Viewport{2560, 1440});  // waits for "ctl" if need be
//   ...
//   session->detach();  // before the owner lets go of it
class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
 public:
  // Runs a function on the main thread's event loop, after the current work.
  using Post = std::function<void(std::function<void()>)>;

  static constexpr const char* kControlLabel = "ctl";
  static constexpr const char* kMotionLabel = "mv";

  // A session on `link`, with the link's callbacks installed. `post`
  // defaults to the application's event loop.
  static std::shared_ptr<ViewerSession> create(std::shared_ptr<PeerLink> link, Post post = {});
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  PeerLink& link() const { return *link_; }
  // The channels, once announced ("ctl" and "mv").
  const std::shared_ptr<DataChannel>& control() const { return control_; }
  const std::shared_ptr<DataChannel>& motion() const { return motion_; }

  // --- reports to the owner, on the main thread
  std::function<void(std::shared_ptr<RemoteVideoTrack> track)> onVideoTrack;
  // A list of more than kMaxDisplays is refused (and logged).
  std::function<void(const QList<DisplayDescriptor>& displays, quint32 current)> onDisplays;
  // With each display list, before onDisplays: the desktop actions the host
  // takes, or none when it does not say.
  std::function<void(const std::optional<QList<DesktopAction>>& actions)> onDesktopActions;
  std::function<void(double x, double y)> onCursor;
  // Text of at most kMaxClipboardBytes UTF-8 bytes (larger text is dropped).
  std::function<void(const QString& text)> onClipboard;
  std::function<void()> onCaptureBlocked;
  std::function<void()> onCaptureResumed;
  std::function<void(const TextFocus& focus)> onTextFocus;
  std::function<void(PeerConnectionState state)> onState;
  // Both channels are known (not necessarily open yet).
  std::function<void()> onChannelsReady;

  // --- sending, main thread
  // Moves go on "mv" while it is open, else on "ctl"; everything else on
  // "ctl". Dropped when the channel is not open: input never waits.
  void send(const InputEvent& event);
  // On "ctl" when it is open. Otherwise a viewport or high-resolution
  // request waits (only the last of each kind) until "ctl" opens; any other
  // message is dropped.
  void send(const ControlMessage& message);
  // Straight onto "ctl" when it exists and is open, otherwise dropped (the
  // window's paste and copy, the panel's display choice). True when sent.
  bool sendNow(const ControlMessage& message);
  // The local clipboard's text for a paste, straight onto "ctl" as sendNow()
  // sends. Too large: over kMaxClipboardBytes, or its encoded message over
  // the channel's limit (escapes can double a text's size, or more).
  enum class Paste { sent, tooLarge, notSent };
  Paste sendClipboard(const QString& text);
  // Sends the waiting requests: the viewport, then the high-resolution one.
  void flushPending();

  // Takes over an announced channel by its label. Main thread.
  void channelOpened(std::shared_ptr<DataChannel> channel);

  // One statistics sample of the link, delivered on the main thread unless
  // the session has been detached by then.
  void collectStats(std::function<void(const LinkStats&)> done);

  // Ends every report: clears the link's and the channels' callbacks and
  // makes hops still in flight do nothing. Sends and closes nothing. Main
  // thread; call it before dropping the session.
  void detach();
  bool isDetached() const { return detached_; }

 private:
  ViewerSession(std::shared_ptr<PeerLink> link, Post post);
  void install();
  // WebRTC thread.
  void observe(const std::shared_ptr<DataChannel>& channel);
  void receive(const QByteArray& bytes);
  // Runs `fn` on the main thread unless the session is detached by then.
  void onMain(std::function<void(ViewerSession&)> fn, bool strong);
  bool sendOn(const std::shared_ptr<DataChannel>& channel, const ControlMessage& message);

  const std::shared_ptr<PeerLink> link_;
  const Post post_;
  std::shared_ptr<DataChannel> control_;
  std::shared_ptr<DataChannel> motion_;
  // Channels with another label: kept so that they stay observed.
  std::vector<std::shared_ptr<DataChannel>> others_;
  std::optional<ControlMessage> pendingViewport_;
  std::optional<ControlMessage> pendingRetina_;
  bool detached_ = false;
};

}  // namespace qm
