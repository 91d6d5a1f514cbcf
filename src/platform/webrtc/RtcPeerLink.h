#pragma once

// The peer link over a WebRTC peer connection.
//
// Lifetime: the stack never holds the link. Its connection observer and
// every completion hold the link weakly (the answer's chain, the local
// descriptions and the flush after an offer strongly, until they have run),
// so nothing reaches a destroyed link. Destroying the link closes and
// releases the connection; when that happens on the stack's signaling
// thread (inside one of its calls), the release is deferred to a task of
// that thread instead.

#include "core/Clock.h"
#include "core/PeerLink.h"
#include "platform/webrtc/RtcFactory.h"

#include <api/peer_connection_interface.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

class OpenH264Warmup;
class ScreencastSource;

struct RtcPeerLinkOptions {
  // For tests and local runs with both devices on one machine: gather
  // candidates on the loopback interface only, and admit loopback remote
  // candidates. Never for a real session.
  bool loopbackOnly = false;
  // For tests and benchmarks: offer this video codec ("H264", "VP8", "VP9",
  // "AV1") and no other.
  QString onlyVideoCodec;
  // The statistics line's timer; Scheduler::system() when null.
  Scheduler* scheduler = nullptr;
  // For tests of a loopback-only link: refuse remote host names that resolve
  // to loopback, as every other link does.
  bool refuseLoopbackNames = false;
};

class RtcPeerLink final : public PeerLink, public std::enable_shared_from_this<RtcPeerLink> {
 public:
  // A link over a new peer connection; none when the stack refuses the
  // configuration (or the factory is shut down).
  static std::shared_ptr<RtcPeerLink> create(const webrtc::PeerConnectionInterface::RTCConfiguration& config,
                                             std::weak_ptr<SignalSender> signal,
                                             const RtcPeerLinkOptions& options = {});
  ~RtcPeerLink() override;

  void setOnConnectionState(std::function<void(PeerConnectionState)> callback) override;
  void setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) override;
  void setOnRemoteVideoTrack(std::function<void(std::shared_ptr<RemoteVideoTrack>)> callback) override;
  void setOnVideoSendReady(std::function<void()> callback) override;

  std::shared_ptr<DataChannel> createDataChannel(const QString& label, const DataChannelInit& init) override;
  std::shared_ptr<VideoFrameSink> addVideoTrack() override;
  bool setVideoSendLimits(qint64 maxBitrateBps, int maxFramesPerSecond) override;
  bool setBitrateBounds(qint64 minBps, qint64 startBps, qint64 maxBps) override;

  void makeOffer() override;
  void handle(const SignalPayload& payload) override;

  void collectStats(std::function<void(const LinkStats&)> done) override;
  void startStatsLog(std::function<void(const QString&)> line) override;
  void stopStatsLog() override;
  void close() override;

  // The sample that collectStats() would report for `report`, in the JSON
  // form of a W3C statistics report.
  LinkStats makeLinkStats(const std::string& reportJson);

  // For tests.
  webrtc::PeerConnectionInterface* nativeConnection() const { return connection_.get(); }
  int heldCandidateCount() const;     // main thread
  bool hasRemoteDescription() const;  // main thread
  bool statsLogRunning() const;       // main thread

 private:
  class Observer;
  RtcPeerLink(std::weak_ptr<SignalSender> signal, const RtcPeerLinkOptions& options);

  void send(const SignalPayload& payload);
  void answerOffer();
  // Sets a created offer or answer as the local description, then sends it.
  void applyAndSend(std::unique_ptr<webrtc::SessionDescriptionInterface> description);
  void flushPendingCandidates();
  void addCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate);
  void connectionChanged(webrtc::PeerConnectionInterface::PeerConnectionState state);
  void localCandidate(const webrtc::IceCandidateInterface* candidate);
  void dataChannelOpened(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  void trackAdded(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver);
  void answerApplied();
  std::vector<webrtc::RtpCodecCapability> senderCodecs() const;
  // Starts the screen track's encoder with its first picture (capture's
  // thread), so that it is ready when the answer comes.
  void startEncoderEarly(const std::shared_ptr<const I420Frame>& frame);
  // The answer has the stack send video in `sent` (none: no video): an
  // encoder started ahead that the stack will not take is freed.
  void answerChose(std::optional<webrtc::SdpVideoFormat> sent);

  // Fixed once made.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
  std::unique_ptr<Observer> observer_;
  const std::weak_ptr<SignalSender> signal_;
  const RtcPeerLinkOptions options_;
  Scheduler& scheduler_;
  LinkStatsSampler sampler_;

  mutable std::mutex callbackMutex_;
  std::function<void(PeerConnectionState)> onConnectionState_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::function<void(std::shared_ptr<RemoteVideoTrack>)> onRemoteVideoTrack_;
  std::function<void()> onVideoSendReady_;

  // The outgoing video; never locked on the signaling thread, so it may be
  // held across calls into the connection (which wait for that thread).
  mutable std::mutex mediaMutex_;
  rtc::scoped_refptr<ScreencastSource> source_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack_;
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver_;
  std::shared_ptr<VideoFrameSink> sink_;
  // The first format offered for the track, and its frame rate and start
  // bitrate limits, as the stack will start its encoder with them.
  std::optional<webrtc::SdpVideoFormat> offeredFormat_;
  int maxFramesPerSecond_ = kStackMaxFramesPerSecond;
  int startBitrateKbps_ = kStackStartBitrateKbps;
  // Set once sink_ is; what the signaling thread reads instead of the lock.
  std::atomic<bool> hasVideoSink_{false};

  // The encoder started ahead, the format it was started for, and the one
  // the answer has the stack send with, once it came.
  std::mutex warmMutex_;
  std::shared_ptr<OpenH264Warmup> encoderWarmup_;
  webrtc::SdpVideoFormat warmedFormat_{""};
  bool answered_ = false;
  std::optional<webrtc::SdpVideoFormat> sentFormat_;

  // What the stack uses unless told otherwise.
  static constexpr int kStackMaxFramesPerSecond = 60;
  static constexpr int kStackStartBitrateKbps = 300;

  // Main thread only.
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pendingCandidates_;
  bool hasRemoteDescription_ = false;
  Timer statsTimer_;

  RtcLiveObject live_;
};

// Links over real peer connections.
class RtcPeerLinkFactory final : public PeerLinkFactory {
 public:
  explicit RtcPeerLinkFactory(RtcPeerLinkOptions options = {}) : options_(std::move(options)) {}
  std::shared_ptr<PeerLink> make(const QList<IceServerConfig>& iceServers, bool relayOnly,
                                 std::weak_ptr<SignalSender> signal) override;

  // The stack's form of the ICE servers: URLs, user name and credential as given.
  static webrtc::PeerConnectionInterface::IceServers toIceServers(const QList<IceServerConfig>& servers);

 private:
  RtcPeerLinkOptions options_;
};

}  // namespace qm
