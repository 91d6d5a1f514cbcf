#pragma once

// The peer link as the sessions see it: one peer connection between a host
// and a viewer, with its negotiation, data channels, video and statistics,
// free of any WebRTC type. The WebRTC implementation lives in
// platform/webrtc (RtcPeerLink); tests give sessions a fake.
//
// Threads: the link's callbacks, the data channels' callbacks and the
// statistics completions run on the WebRTC stack's own thread, synchronously
// and in the order the stack reports; the link hops nothing. Owners move to
// the main thread themselves before touching their state, and hold
// themselves weakly in every callback they install. handle() is called on
// the main thread; the other operations from any thread. No callback is
// ever called for a link that has been destroyed.

#include "core/IceServerConfig.h"
#include "core/LinkStats.h"
#include "core/SignalPayload.h"
#include "core/SignalSender.h"
#include "core/VideoFrame.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qm {

// A peer connection's state, numbered as the WebRTC stack numbers it (the
// number goes into the "connection state: " log line).
enum class PeerConnectionState { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };

// One data channel of the link.
class DataChannel {
 public:
  enum class State { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };
  // The largest message sent: what every peer of ours accepts (the SDP default).
  static constexpr qsizetype kMaxMessageSize = 262144;

  virtual ~DataChannel() = default;
  virtual QString label() const = 0;
  // The ready state at the moment of the call.
  virtual State state() const = 0;
  bool isOpen() const { return state() == State::Open; }
  // Sends `bytes` as one binary message. False, and nothing sent, when the
  // channel is not open, the message is larger than kMaxMessageSize or the
  // send buffer is full.
  virtual bool send(const QByteArray& bytes) = 0;
  // Bytes queued and not yet handed to the network.
  virtual quint64 bufferedAmount() const = 0;
  // Every incoming message (its bytes, and whether it came as binary).
  virtual void setOnMessage(std::function<void(const QByteArray& data, bool binary)> callback) = 0;
  // Every change of the ready state.
  virtual void setOnStateChange(std::function<void(State state)> callback) = 0;
  virtual void close() = 0;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmits;  // none: reliable
};

// The other device's video, delivered as decoded I420 frames (the frame's
// timestamp is the time it was decoded, on the monotonic clock).
class RemoteVideoTrack {
 public:
  virtual ~RemoteVideoTrack() = default;
  virtual QString id() const = 0;
  // Frames go to `sink` on the stack's decoding thread; null stops them. When
  // the call returns, the previous sink gets no further frame.
  virtual void setSink(std::shared_ptr<VideoFrameSink> sink) = 0;
};

class PeerLink {
 public:
  virtual ~PeerLink() = default;

  // --- events (on the WebRTC thread)
  virtual void setOnConnectionState(std::function<void(PeerConnectionState)> callback) = 0;
  // A data channel that the peer opened.
  virtual void setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) = 0;
  // The peer's video track.
  virtual void setOnRemoteVideoTrack(std::function<void(std::shared_ptr<RemoteVideoTrack>)> callback) = 0;
  // The peer's answer is in place (offering side, with video): the video's
  // encoder exists from now on, before the link connects. A picture pushed
  // now has it set up during the connection checks and goes out the moment
  // the link connects.
  virtual void setOnVideoSendReady(std::function<void()> callback) = 0;

  // --- media of the offering side (host)
  // A new data channel; none when the stack refuses it.
  virtual std::shared_ptr<DataChannel> createDataChannel(const QString& label, const DataChannelInit& init) = 0;
  // Adds the send-only screencast video (track and stream "screen") with the
  // codec order applied; capture pushes its frames into the returned sink,
  // which keeps no reference to the link. None when no transceiver could be
  // added; a second call returns the same sink.
  virtual std::shared_ptr<VideoFrameSink> addVideoTrack() = 0;
  // Every encoding's maximum bitrate and frame rate, resolution kept under
  // pressure (only the frame rate drops). False when there is no video or the
  // stack refuses the values.
  virtual bool setVideoSendLimits(qint64 maxBitrateBps, int maxFramesPerSecond) = 0;
  // Bounds of the bandwidth estimate.
  virtual bool setBitrateBounds(qint64 minBps, qint64 startBps, qint64 maxBps) = 0;

  // --- negotiation
  // Creates the offer and sends it (offering side only).
  virtual void makeOffer() = 0;
  // One payload from the peer; main thread. An offer is answered, an answer
  // applied, a candidate filtered and then added or held until a remote
  // description is in place, a bye stops the statistics line and closes.
  virtual void handle(const SignalPayload& payload) = 0;

  // --- statistics
  // One sample; `done` runs on the WebRTC thread, never after the link is gone.
  virtual void collectStats(std::function<void(const LinkStats&)> done) = 0;
  // A statistics line every 10 seconds, first 10 seconds from now, replacing
  // an earlier one. `line` runs on the WebRTC thread.
  virtual void startStatsLog(std::function<void(const QString&)> line) = 0;
  virtual void stopStatsLog() = 0;

  // Stops the statistics line and closes the connection (and with it the
  // data channels and the video). Callbacks stay installed: the state change
  // to closed is still reported.
  virtual void close() = 0;

  // At most this many remote candidates are held before a remote description
  // is in place; later ones are dropped.
  static constexpr int kMaxHeldCandidates = 100;
};

// Makes links, so that sessions can be given fakes.
class PeerLinkFactory {
 public:
  virtual ~PeerLinkFactory() = default;
  // A link over a new peer connection with makeRTCConfiguration's settings;
  // none when the stack refuses the configuration. `signal` is held weakly.
  virtual std::shared_ptr<PeerLink> make(const QList<IceServerConfig>& iceServers, bool relayOnly,
                                         std::weak_ptr<SignalSender> signal) = 0;
};

// make(), where no link means the program cannot go on: logs
// "RTCPeerConnection could not be created" on the rtc log and stops the
// program with the same message.
std::shared_ptr<PeerLink> makePeerLinkOrStop(PeerLinkFactory& factory, const QList<IceServerConfig>& iceServers,
                                             bool relayOnly, std::weak_ptr<SignalSender> signal);

}  // namespace qm
