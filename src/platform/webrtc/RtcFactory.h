#pragma once

// The process-wide peer-connection factory and the settings every peer
// connection of the application uses.
//
// The factory runs three threads of its own (network, worker, signaling),
// uses a dummy audio device (no audio is ever sent, and a headless host must
// not open a sound server) and the application's video codec factories.
// It is made on first use, from any thread.
//
// Shutting down, in this order: close every peer connection and drop every
// channel, track and link; then shutdownPeerConnectionFactory(), which
// releases the factory and stops its threads. A WebRTC object released after
// the threads stopped would wait for them forever, so shutdown refuses to stop
// them while such objects still exist (and says so in the rtc log).
//
// The library's own log stays silent unless QUILLOMERE_RTC_LOG is set to
// "verbose", "info", "warning" or "error".
//
// For measurements only, three variables change the factory's tuning for one
// run: QUILLOMERE_RTC_PACER_BURST_MS (whole milliseconds, 0 for none),
// QUILLOMERE_RTC_PLAYOUT ("immediate" or "smoothed") and
// QUILLOMERE_RTC_SCTP_TIMERS ("interactive" or "stack").

#include <api/peer_connection_interface.h>
#include <api/rtp_parameters.h>
#include <api/rtp_transceiver_interface.h>
#include <p2p/base/port_allocator.h>

#include <memory>
#include <string>
#include <vector>

namespace rtc {
class Thread;
}

namespace qm {

struct RtcFactoryOptions {
  // Render each decoded frame as soon as it is decodable, without the
  // receiver's smoothing delay: a remote screen wants the newest picture,
  // and on a lossy line the smoothing grows with every late packet (the line
  // benchmark's figures, bench/README.md).
  bool immediatePlayout = true;
  // How much of its budget the pacer may send at once: a frame that a key
  // press changed goes out in one burst instead of trickling out at the
  // steady stream's pace; over a 30 ms queue at 20 Mbit/s it overflowed the
  // queue no more often than paced packets did. 0 paces every packet.
  int pacerBurstMs = 20;
  // The data channels' SCTP timers follow the round trip
  // (RtcSctpTransportFactory.h), where the stack's own wait 400 ms or more
  // to repair a lost packet of a lone key press.
  bool interactiveSctpTimers = true;

  friend bool operator==(const RtcFactoryOptions&, const RtcFactoryOptions&) = default;
};

// Applies `options` to the factory made later; false when it exists already.
bool configurePeerConnectionFactory(const RtcFactoryOptions& options);

// `options` with the measurement overrides given as the values of
// QUILLOMERE_RTC_PACER_BURST_MS, QUILLOMERE_RTC_PLAYOUT and
// QUILLOMERE_RTC_SCTP_TIMERS (null: not set). A value that does not parse
// changes nothing and is logged.
RtcFactoryOptions withTuningOverrides(RtcFactoryOptions options, const char* pacerBurstMs,
                                      const char* playout, const char* sctpTimers = nullptr);

// The stack's field trials for `options`.
std::string fieldTrials(const RtcFactoryOptions& options);

// The factory; made on first use. Null once shut down.
webrtc::PeerConnectionFactoryInterface* peerConnectionFactory();

// The factory's signaling thread: observers and completions run there.
// Null before the factory exists and after shutdown.
rtc::Thread* rtcSignalingThread();

// Releases the factory and stops its threads, when no WebRTC object of ours
// is alive any more; otherwise leaves both running and logs why. Idempotent.
void shutdownPeerConnectionFactory();

// A new peer connection from the factory. With `loopbackOnly` (tests and
// local runs on one machine) it gathers candidates on the loopback interface
// (127.0.0.1) and nowhere else. Remote host names that resolve to an address
// the remote-candidate rules drop are not used; loopback ones are, with
// `loopbackOnly`, unless `refuseLoopbackNames` (tests of that refusal).
webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> createPeerConnection(
    const webrtc::PeerConnectionInterface::RTCConfiguration& config, webrtc::PeerConnectionObserver* observer,
    bool loopbackOnly, bool refuseLoopbackNames = false);

// Every peer connection's configuration: the ICE servers in order, unified
// plan, max-bundle, RTCP multiplexing required, continual gathering, and ICE
// transport policy relay when `relayOnly`, else all.
webrtc::PeerConnectionInterface::RTCConfiguration makeRTCConfiguration(
    const webrtc::PeerConnectionInterface::IceServers& iceServers, bool relayOnly);

// The factory's video codecs (receiver or sender capabilities) in preference
// order (codecRank, stable).
std::vector<webrtc::RtpCodecCapability> preferredVideoCodecs(bool receiver);

// Sets the order on the transceiver; logs "setCodecPreferences failed: ..."
// when the stack refuses it.
bool applyCodecPreferences(const std::vector<webrtc::RtpCodecCapability>& codecs,
                           webrtc::RtpTransceiverInterface* transceiver);

// Counts the application's objects that hold WebRTC references, so that
// shutdown can tell whether stopping the threads is safe.
class RtcLiveObject {
 public:
  RtcLiveObject();
  RtcLiveObject(const RtcLiveObject&);
  RtcLiveObject& operator=(const RtcLiveObject&) = default;
  ~RtcLiveObject();
  static int count();
};

}  // namespace qm
