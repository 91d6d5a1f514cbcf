/*
 * Runs one WebRTC peer connection: it turns signaling payloads into offer/answer and candidate
 * calls on the stack, and passes the stack's events to callbacks or back out through the signal
 * sender. An incoming offer goes through setting the remote description, answerOffer() and
 * applyAndSend(); makeOffer() joins the same path at applyAndSend(). Candidates that come before
 * the remote description is set are held, then added on the main thread. With a local screen
 * track, an H.264 encoder may be started ahead of the link and is freed again if the answer picks
 * something else. The callbacks, the media state and the warm encoder have a mutex each, since the
 * main, signaling and frame threads meet here.
 */
#include "platform/webrtc/RtcPeerLink.h"

#include "core/CandidateFilter.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/StageTrace.h"
#include "platform/webrtc/OpenH264Encoder.h"
#include "platform/webrtc/ReceiverRoundTrip.h"
#include "platform/webrtc/RtcDataChannel.h"
#include "platform/webrtc/RtcRemoteVideoTrack.h"
#include "platform/webrtc/ScreencastSource.h"

#include <absl/strings/match.h>
#include <api/jsep.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <common_video/include/video_frame_buffer.h>
#include <media/base/codec.h>
#include <media/base/media_constants.h>
#include <pc/session_description.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/cpu_info.h>

#include <QJsonDocument>

#include <climits>

namespace qm {
namespace {

// Some errors carry a type without any text; the type's name then stands in, so that a log line
// never ends in nothing.
QString describe(const webrtc::RTCError& error) {
  if (error.message() && *error.message()) return QString::fromUtf8(error.message());
  return QString::fromUtf8(webrtc::ToString(error.type()));
}

// Adapts the stack's create observer to one function: a description on success, null and the error
// on failure. It is reference counted, and the stack keeps it until the call completes, so the
// caller may let its own pointer go.
class CreateDescription : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Done = std::function<void(std::unique_ptr<webrtc::SessionDescriptionInterface>, webrtc::RTCError)>;
  explicit CreateDescription(Done done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    // The stack hands over a raw pointer that the observer owns; wrapping it at once frees it on
    // each path through done_, early returns included.
    done_(std::unique_ptr<webrtc::SessionDescriptionInterface>(description), webrtc::RTCError::OK());
  }
  void OnFailure(webrtc::RTCError error) override { done_(nullptr, std::move(error)); }

 private:
  Done done_;
};

class SetLocal : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocal(std::function<void(webrtc::RTCError)> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  std::function<void(webrtc::RTCError)> done_;
};

class SetRemote : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemote(std::function<void(webrtc::RTCError)> done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  std::function<void(webrtc::RTCError)> done_;
};

class StatsDelivered : public webrtc::RTCStatsCollectorCallback {
 public:
  using Done = std::function<void(const rtc::scoped_refptr<const webrtc::RTCStatsReport>&)>;
  explicit StatsDelivered(Done done) : done_(std::move(done)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    done_(report);
  }

 private:
  Done done_;
};

// The stack takes bitrates as int, the link as 64-bit numbers. 5000000000 becomes 2147483647
// instead of wrapping round to a negative or small number, and -1 becomes 0.
int clampToInt(qint64 value) {
  return int(std::clamp<qint64>(value, 0, INT_MAX));
}

}  // namespace

// The connection's observer. Holds the link weakly; after the connection's
// Close() returns the stack calls it no more, and only then is it released.
class RtcPeerLink::Observer final : public webrtc::PeerConnectionObserver {
 public:
  // Weak, because the link owns the observer: a strong pointer would form a cycle and the link
  // would never be destroyed.
  explicit Observer(std::weak_ptr<RtcPeerLink> link) : link_(std::move(link)) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    // While the call runs, the locked pointer keeps the link alive. It may turn out to be the last
    // one, and then the link's destructor runs here on the signaling thread, a case the destructor
    // provides for.
    if (auto link = link_.lock()) link->dataChannelOpened(std::move(channel));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    if (auto link = link_.lock()) link->localCandidate(candidate);
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    if (auto link = link_.lock()) link->connectionChanged(state);
  }
  // Connected ICE before a connected link: the time between is the DTLS
  // handshake, which the line makes visible.
  void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    if (state == webrtc::PeerConnectionInterface::kIceConnectionChecking)
      stageTrace::mark(stageTrace::kIceChecking);
    if (state == webrtc::PeerConnectionInterface::kIceConnectionConnected)
      stageTrace::mark(stageTrace::kIceConnected);
    log::rtc(QStringLiteral("ice connection state: %1").arg(int(state)));
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    if (auto link = link_.lock()) link->trackAdded(std::move(transceiver));
  }

 private:
  std::weak_ptr<RtcPeerLink> link_;
};

// Null when the stack refuses the configuration. A link returned from here has a connection, which
// is why the other methods use connection_ without checking it.
std::shared_ptr<RtcPeerLink> RtcPeerLink::create(
    const webrtc::PeerConnectionInterface::RTCConfiguration& config, std::weak_ptr<SignalSender> signal,
    const RtcPeerLinkOptions& options) {
  std::shared_ptr<RtcPeerLink> link(new RtcPeerLink(std::move(signal), options));
  // The link is complete before it becomes the connection's observer.
  link->observer_ = std::make_unique<Observer>(link);
  auto result =
      createPeerConnection(config, link->observer_.get(), options.loopbackOnly, options.refuseLoopbackNames);
  // The half-made link is destroyed on return; its destructor copes with a connection that was
  // never set.
  if (!result.ok()) return nullptr;
  link->connection_ = result.MoveValue();
  return link;
}

// Without a scheduler in the options, the system one drives the statistics timer.
RtcPeerLink::RtcPeerLink(std::weak_ptr<SignalSender> signal, const RtcPeerLinkOptions& options)
    : signal_(std::move(signal)),
      options_(options),
      scheduler_(options.scheduler ? *options.scheduler : Scheduler::system()) {}

// May run on any thread, as the last reference can be dropped on the main thread, in a stack
// callback or elsewhere. The timer and the WebRTC objects are therefore each moved out of the link
// and released where that is allowed.
RtcPeerLink::~RtcPeerLink() {
  // The statistics timer belongs to the main thread.
  if (statsTimer_) {
    if (onMainThread()) {
      statsTimer_.reset();
    } else {
      // Its tick finds the link gone; the timer itself goes on the main
      // thread. The posted task holds the only reference: a copy kept here
      // could be the last one if the main thread ran the task first.
      postToMain([timer = std::shared_ptr<TimerHandle>(std::move(statsTimer_))] {});
    }
  }
  // Close first, so the observer is no longer called, then let every
  // reference go.
  auto teardown = [connection = std::move(connection_), observer = std::move(observer_),
                   transceiver = std::move(transceiver_), track = std::move(videoTrack_),
                   live = RtcLiveObject()]() mutable {
    // The order matters: the connection holds a plain pointer to the observer, so the observer
    // goes last, after the connection is closed and released. The RtcLiveObject captured above
    // keeps the live count above zero while this task waits in a queue, so shutdown does not stop
    // the threads before it has run.
    if (connection) connection->Close();
    transceiver = nullptr;
    track = nullptr;
    connection = nullptr;
    observer.reset();
  };
  rtc::Thread* signaling = rtcSignalingThread();
  // On the signaling thread the link may be dying inside one of the connection's own callbacks.
  // Posting lets that callback return before the connection is closed and released; on another
  // thread no such call lies beneath us and the teardown runs in place.
  if (signaling && signaling->IsCurrent())
    signaling->PostTask(std::move(teardown));
  else
    teardown();
}

// The setters may race with the signaling thread. Each reader copies its callback under the lock
// and calls the copy after letting go, so a callback may itself call a setter without deadlock. A
// callback just replaced can therefore still run once more.
void RtcPeerLink::setOnConnectionState(std::function<void(PeerConnectionState)> callback) {
  std::lock_guard lock(callbackMutex_);
  onConnectionState_ = std::move(callback);
}

void RtcPeerLink::setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  std::lock_guard lock(callbackMutex_);
  onDataChannel_ = std::move(callback);
}

void RtcPeerLink::setOnRemoteVideoTrack(std::function<void(std::shared_ptr<RemoteVideoTrack>)> callback) {
  std::lock_guard lock(callbackMutex_);
  onRemoteVideoTrack_ = std::move(callback);
}

void RtcPeerLink::setOnVideoSendReady(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  onVideoSendReady_ = std::move(callback);
}

std::shared_ptr<DataChannel> RtcPeerLink::createDataChannel(const QString& label,
                                                            const DataChannelInit& init) {
  webrtc::DataChannelInit config;
  config.ordered = init.ordered;
  // Left unset, the channel resends until the data arrives. A value of 0 means that a lost message
  // is never sent again.
  if (init.maxRetransmits) config.maxRetransmits = *init.maxRetransmits;
  auto result = connection_->CreateDataChannelOrError(label.toStdString(), &config);
  if (!result.ok()) return nullptr;
  return RtcDataChannel::wrap(result.MoveValue());
}

// The factory's sender codecs in preference order, cut down to the options' single codec if one is
// named. The match ignores case, so "h264" finds "H264", and it may keep several entries that
// differ in their parameters. A name that matches nothing gives an empty list.
std::vector<webrtc::RtpCodecCapability> RtcPeerLink::senderCodecs() const {
  auto codecs = preferredVideoCodecs(false);
  if (options_.onlyVideoCodec.isEmpty()) return codecs;
  const std::string only = options_.onlyVideoCodec.toStdString();
  std::vector<webrtc::RtpCodecCapability> chosen;
  for (const auto& c : codecs)
    if (absl::EqualsIgnoreCase(c.name, only)) chosen.push_back(c);
  return chosen;
}

// Adds the screen track once; later calls return the same sink. It must come before makeOffer()
// for the track to be in that offer. A failure leaves sink_ unset, so a later call tries again.
// The media lock is held while the stack is called, so code on the signaling thread must not wait
// for that lock.
std::shared_ptr<VideoFrameSink> RtcPeerLink::addVideoTrack() {
  std::lock_guard lock(mediaMutex_);
  if (sink_) return sink_;
  auto* factory = peerConnectionFactory();
  if (!factory) return nullptr;
  auto source = rtc::make_ref_counted<ScreencastSource>();
  auto track = factory->CreateVideoTrack("screen", source.get());
  if (!track) return nullptr;
  webrtc::RtpTransceiverInit init;
  // Send only: the peer is offered our screen and no video is asked of it on this transceiver.
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"screen"};
  auto result = connection_->AddTransceiver(track, init);
  if (!result.ok()) return nullptr;
  transceiver_ = result.MoveValue();
  const auto codecs = senderCodecs();
  applyCodecPreferences(codecs, transceiver_.get());
  // The first codec is the one the peer is most likely to accept, so it is what
  // startEncoderEarly() warms before an answer is there. With an empty list it stays unset and
  // nothing is warmed ahead of the answer.
  if (!codecs.empty()) offeredFormat_.emplace(codecs.front().name, codecs.front().parameters);
  source_ = source;
  videoTrack_ = track;
  // The link keeps the sink and the sink keeps this function, so a strong pointer here would keep
  // the link alive for good.
  std::weak_ptr<RtcPeerLink> weak = weak_from_this();
  sink_ = makeScreencastSink(source, [weak](const std::shared_ptr<const I420Frame>& frame) {
    if (auto self = weak.lock()) self->startEncoderEarly(frame);
  });
  // Set last, with release order, so that answerApplied() can learn without the media lock that
  // the track is in place.
  hasVideoSink_.store(true, std::memory_order_release);
  return sink_;
}

// False before addVideoTrack() or when the stack refuses the values. The parameters are read,
// changed and written back, because the stack accepts only a set that came from its latest
// GetParameters().
bool RtcPeerLink::setVideoSendLimits(qint64 maxBitrateBps, int maxFramesPerSecond) {
  std::lock_guard lock(mediaMutex_);
  if (!transceiver_) return false;
  auto sender = transceiver_->sender();
  webrtc::RtpParameters parameters = sender->GetParameters();
  for (auto& encoding : parameters.encodings) {
    encoding.max_bitrate_bps = clampToInt(maxBitrateBps);
    // At least one frame per second: 0 or a negative limit becomes 1.
    encoding.max_framerate = double(std::max(1, maxFramesPerSecond));
  }
  // When bandwidth or processor time runs short, the stack lowers the frame rate and keeps the
  // picture's size, so text on the screen stays readable.
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  if (!sender->SetParameters(parameters).ok()) return false;
  // Kept only once the stack has accepted the limits, since startEncoderEarly() has to configure
  // its encoder with the frame rate the stack will use.
  maxFramesPerSecond_ = std::max(1, maxFramesPerSecond);
  return true;
}

bool RtcPeerLink::setBitrateBounds(qint64 minBps, qint64 startBps, qint64 maxBps) {
  {
    std::lock_guard lock(mediaMutex_);
    // Kept in kilobits for the early encoder: 2500000 bit/s gives 2500. Anything below 1000 bit/s
    // would divide down to 0 and is raised to 1. The lock covers just this field and is released
    // before the call into the stack.
    startBitrateKbps_ = std::max(1, clampToInt(startBps / 1000));
  }
  webrtc::BitrateSettings settings;
  settings.min_bitrate_bps = clampToInt(minBps);
  settings.start_bitrate_bps = clampToInt(startBps);
  settings.max_bitrate_bps = clampToInt(maxBps);
  return connection_->SetBitrate(settings).ok();
}

namespace {

// The settings the stack starts the screen track's H.264 encoder with when
// its first picture comes before the link is up (its VideoStreamEncoder for
// one screen-share stream); the start bitrate it picks then varies with its
// estimate and need not match.
webrtc::VideoCodec screencastCodec(int width, int height, int maxFramesPerSecond, int startKbps) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  codec.width = uint16_t(width);
  codec.height = uint16_t(height);
  codec.maxFramerate = uint32_t(maxFramesPerSecond);
  // In kilobits per second, unlike the sender's limits, which are in bits.
  codec.startBitrate = unsigned(startKbps);
  codec.SetFrameDropEnabled(true);
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  return codec;
}

// The video format the stack sends with under `answer`: the first of its
// video codecs that codes pictures (not a resend or repair format); none
// without video.
std::optional<webrtc::SdpVideoFormat> sentVideoFormat(const webrtc::SessionDescriptionInterface& answer) {
  for (const cricket::ContentInfo& content : answer.description()->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    const cricket::VideoContentDescription* video = media ? media->as_video() : nullptr;
    // A rejected section carries no stream, whatever codecs it still lists, so the search goes on
    // to the next one.
    if (!video || content.rejected) continue;
    for (const cricket::VideoCodec& codec : video->codecs())
      if (codec.GetCodecType() == cricket::VideoCodec::CODEC_VIDEO)
        return webrtc::SdpVideoFormat(codec.name, codec.params);
  }
  return std::nullopt;
}

// Whether the stack, sending `sent`, starts the encoder warmed for `warmed`:
// H.264 in the same packetization mode. (Another size or frame rate shows
// only in its InitEncode, which then frees the warm one.)
bool startsTheWarmedEncoder(const webrtc::SdpVideoFormat& warmed,
                            const std::optional<webrtc::SdpVideoFormat>& sent) {
  // An H.264 format without the parameter means mode 0. If the warmed format says "1" and the
  // answer leaves it out, "1" is compared with "0" and the warm encoder does not fit.
  auto mode = [](const webrtc::SdpVideoFormat& f) {
    auto it = f.parameters.find(cricket::kH264FmtpPacketizationMode);
    return it == f.parameters.end() ? std::string("0") : it->second;
  };
  return sent && absl::EqualsIgnoreCase(sent->name, cricket::kH264CodecName) && mode(*sent) == mode(warmed);
}

}  // namespace

// Called by the screencast sink with a frame. It starts an H.264 encoder for the frame's size
// ahead of the stack's own start, and does nothing for another codec.
void RtcPeerLink::startEncoderEarly(const std::shared_ptr<const I420Frame>& frame) {
  std::optional<webrtc::SdpVideoFormat> format;
  int maxFps = 0, startKbps = 0;
  {
    // Copied out and unlocked before the warm-up lock is taken: the two locks are never held
    // together here, and starting an encoder does not hold up the media calls.
    std::lock_guard lock(mediaMutex_);
    format = offeredFormat_;
    maxFps = maxFramesPerSecond_;
    startKbps = startBitrateKbps_;
  }
  // Under the lock until the warm-up is kept, so that an answer that comes
  // meanwhile sees it.
  std::lock_guard lock(warmMutex_);
  // If the answer has no video, sentFormat_ is empty and the next line returns. Otherwise the
  // warmed format is the one being sent, so nothing has to be freed for a mismatch later.
  if (answered_) format = sentFormat_;  // the answer chose already
  if (!format || !absl::EqualsIgnoreCase(format->name, cricket::kH264CodecName)) return;
  const I420Frame& f = *frame;
  // Wraps the frame's planes without copying them. The release function holds the frame, so its
  // memory stays valid until the stack's last reference to the picture is gone.
  rtc::scoped_refptr<webrtc::I420BufferInterface> picture = webrtc::WrapI420Buffer(
      f.width, f.height, f.dataY(), f.strideY, f.dataU(), f.strideU, f.dataV(), f.strideV, [keep = frame] {});
  // The payload size matters only in single NAL unit mode, which is not
  // offered first (an InitEncode with another frees the encoder).
  auto warmup = warmOpenH264Encoder(
      *format, screencastCodec(f.width, f.height, maxFps, startKbps),
      webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false),
                                     int(webrtc::CpuInfo::DetectNumberOfCores()), cricket::kVideoMtu),
      std::move(picture));
  // answerChose() compares the answer with this format, so it is stored together with the warm-up,
  // under the same lock.
  warmedFormat_ = *format;
  encoderWarmup_ = std::move(warmup);
}

// Records the answer's format even if no encoder is warm yet: a first frame that comes later then
// warms the right format. Because startEncoderEarly() holds the same lock throughout, one of the
// two always sees what the other did.
void RtcPeerLink::answerChose(std::optional<webrtc::SdpVideoFormat> sent) {
  std::lock_guard lock(warmMutex_);
  answered_ = true;
  sentFormat_ = std::move(sent);
  if (!encoderWarmup_ || startsTheWarmedEncoder(warmedFormat_, sentFormat_)) return;
  // The stack will start another encoder: this one is freed now instead of
  // living beside it.
  log::rtc(
      QStringLiteral("the answer chose %1: the H.264 encoder started ahead is freed")
          .arg(sentFormat_ ? QString::fromStdString(sentFormat_->ToString()) : QStringLiteral("no video")));
  encoderWarmup_.reset();
}

// Once the signal sender is gone the payload is dropped silently.
void RtcPeerLink::send(const SignalPayload& payload) {
  if (auto signal = signal_.lock()) signal->send(payload);
}

// Only starts the work; the offer is created, applied and sent in later completions, and failures
// show up in the log alone.
void RtcPeerLink::makeOffer() {
  std::weak_ptr<RtcPeerLink> weak = weak_from_this();
  auto created = rtc::make_ref_counted<CreateDescription>(
      [weak](std::unique_ptr<webrtc::SessionDescriptionInterface> offer, webrtc::RTCError error) {
        auto self = weak.lock();
        // "offer failed: nil" in the log means that the link was gone when the offer arrived, not
        // that the stack reported an error.
        if (!self || !offer) {
          log::rtc(QStringLiteral("offer failed: ") + (error.ok() ? QStringLiteral("nil") : describe(error)));
          return;
        }
        self->applyAndSend(std::move(offer));
      });
  connection_->CreateOffer(created.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

// Takes one message from the peer. The held candidates and hasRemoteDescription_ have no lock, and
// the completions post their changes to the main thread, so this has to be called there too.
void RtcPeerLink::handle(const SignalPayload& payload) {
  if (const auto* offer = payload.as<SignalPayload::Offer>()) {
    stageTrace::mark(stageTrace::kOfferReceived);
    webrtc::SdpParseError parseError;
    auto description =
        webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer->sdp.toStdString(), &parseError);
    if (!description) {
      log::rtc(QStringLiteral("setRemote(offer) failed: ") + QString::fromStdString(parseError.description));
      return;
    }
    std::weak_ptr<RtcPeerLink> weak = weak_from_this();
    auto applied = rtc::make_ref_counted<SetRemote>([weak](webrtc::RTCError error) {
      auto self = weak.lock();
      if (!self) return;
      if (!error.ok()) {
        log::rtc(QStringLiteral("setRemote(offer) failed: ") + describe(error));
        return;
      }
      // Posted because the completion runs on the signaling thread while the candidate list
      // belongs to the main thread. The answer does not wait for the flush.
      postToMain([self] { self->flushPendingCandidates(); });
      self->answerOffer();
    });
    connection_->SetRemoteDescription(std::move(description), applied);
  } else if (const auto* answer = payload.as<SignalPayload::Answer>()) {
    stageTrace::mark(stageTrace::kAnswerReceived);
    webrtc::SdpParseError parseError;
    auto description =
        webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer->sdp.toStdString(), &parseError);
    if (!description) {
      log::rtc(QStringLiteral("setRemote(answer) failed: ") + QString::fromStdString(parseError.description));
      return;
    }
    // Before the stack may start its encoder for it.
    answerChose(sentVideoFormat(*description));
    std::weak_ptr<RtcPeerLink> weak = weak_from_this();
    auto applied = rtc::make_ref_counted<SetRemote>([weak](webrtc::RTCError error) {
      if (!error.ok()) {
        log::rtc(QStringLiteral("setRemote(answer) failed: ") + describe(error));
        return;
      }
      postToMain([weak] {
        if (auto self = weak.lock()) self->flushPendingCandidates();
      });
      if (auto self = weak.lock()) self->answerApplied();
    });
    connection_->SetRemoteDescription(std::move(description), applied);
  } else if (const auto* candidate = payload.as<SignalPayload::Candidate>()) {
    // The filter comes before parsing, so a dropped candidate is neither held nor counted, and
    // leaves no trace mark.
    if (shouldDropRemoteCandidate(candidate->sdp, options_.loopbackOnly)) return;
    stageTrace::mark(stageTrace::kCandidateReceived);
    webrtc::SdpParseError parseError;
    // Without a mid, the empty string leaves the m-line index to tell which media section the
    // candidate belongs to.
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(
        webrtc::CreateIceCandidate(candidate->mid.value_or(QString()).toStdString(), candidate->mLineIndex,
                                   candidate->sdp.toStdString(), &parseError));
    if (!parsed) {
      log::rtc(QStringLiteral("addIceCandidate failed: ") + QString::fromStdString(parseError.description));
      return;
    }
    // The stack refuses candidates while it has no remote description, so early ones wait for
    // flushPendingCandidates(). Beyond kMaxHeldCandidates they are dropped without a log line,
    // which bounds what a peer can make us store.
    if (hasRemoteDescription_)
      addCandidate(std::move(parsed));
    else if (pendingCandidates_.size() < size_t(kMaxHeldCandidates))
      pendingCandidates_.push_back(std::move(parsed));
  } else if (payload.as<SignalPayload::Bye>()) {
    close();
  }
}

void RtcPeerLink::answerOffer() {
  // On the signaling thread, in the completion of the remote offer.
  const auto codecs = preferredVideoCodecs(true);
  for (const auto& transceiver : connection_->GetTransceivers())
    if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO)
      applyCodecPreferences(codecs, transceiver.get());

  // Strong, unlike in makeOffer(): the link stays alive until the answer has been created and
  // passed on.
  auto self = shared_from_this();
  auto created = rtc::make_ref_counted<CreateDescription>(
      [self](std::unique_ptr<webrtc::SessionDescriptionInterface> answer, webrtc::RTCError error) {
        if (!answer) {
          log::rtc(QStringLiteral("answer failed: ") +
                   (error.ok() ? QStringLiteral("nil") : describe(error)));
          return;
        }
        self->applyAndSend(std::move(answer));
      });
  connection_->CreateAnswer(created.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

void RtcPeerLink::applyAndSend(std::unique_ptr<webrtc::SessionDescriptionInterface> description) {
  // Read now, because the description is moved away before the completion needs its type.
  const bool isOffer = description->GetType() == webrtc::SdpType::kOffer;
  // On the signaling thread, in the completion of the create call.
  if (isOffer)
    offerReceiverRoundTrip(*description->description());
  else if (const webrtc::SessionDescriptionInterface* offer = connection_->remote_description())
    answerReceiverRoundTrip(*description->description(), *offer->description());
  // Written out after the round-trip calls and before the description is given to the stack, so
  // any change those calls make is both applied locally and sent to the peer.
  std::string text;
  description->ToString(&text);
  // Holds the link until it has run: the description must go out.
  auto applied = rtc::make_ref_counted<SetLocal>(
      [self = shared_from_this(), isOffer, sdp = QString::fromStdString(text)](webrtc::RTCError error) {
        if (!error.ok()) {
          const QString kind = isOffer ? QStringLiteral("offer") : QStringLiteral("answer");
          log::rtc(QStringLiteral("setLocal(%1) failed: ").arg(kind) + describe(error));
          return;
        }
        // Reached only after the stack has accepted the description, so the peer is never sent one
        // that we failed to apply ourselves.
        stageTrace::mark(isOffer ? stageTrace::kOfferSent : stageTrace::kAnswerSent);
        if (isOffer)
          self->send(SignalPayload::Offer{sdp});
        else
          self->send(SignalPayload::Answer{sdp});
      });
  connection_->SetLocalDescription(std::move(description), applied);
}

// Runs on the main thread after a remote description is applied. From then on handle() adds
// candidates directly; the held ones go in first, in the order they came. After a later
// description the list is empty and this does nothing.
void RtcPeerLink::flushPendingCandidates() {
  hasRemoteDescription_ = true;
  auto held = std::move(pendingCandidates_);
  pendingCandidates_.clear();
  for (auto& candidate : held) addCandidate(std::move(candidate));
}

void RtcPeerLink::addCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
  // The result comes later and is only logged: one bad candidate does not end the connection, as
  // others may still work.
  connection_->AddIceCandidate(std::move(candidate), [](webrtc::RTCError error) {
    if (!error.ok()) log::rtc(QStringLiteral("addIceCandidate failed: ") + describe(error));
  });
}

void RtcPeerLink::connectionChanged(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected)
    stageTrace::mark(stageTrace::kLinkConnected);
  log::rtc(QStringLiteral("connection state: %1").arg(int(state)));
  std::function<void(PeerConnectionState)> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = onConnectionState_;
  }
  // The cast goes by number, so PeerConnectionState must list its values in the same order as the
  // stack's enumeration.
  if (callback) callback(PeerConnectionState(int(state)));
}

void RtcPeerLink::localCandidate(const webrtc::IceCandidateInterface* candidate) {
  // Sent as gathered, unfiltered: filtering is the receiver's business.
  std::string line;
  if (!candidate || !candidate->ToString(&line)) return;
  stageTrace::mark(stageTrace::kCandidateSent);
  SignalPayload::Candidate payload;
  payload.sdp = QString::fromStdString(line);
  payload.mLineIndex = candidate->sdp_mline_index();
  // An empty mid is left out of the payload; handle() on the other side turns a missing one back
  // into an empty string.
  if (!candidate->sdp_mid().empty()) payload.mid = QString::fromStdString(candidate->sdp_mid());
  send(payload);
}

void RtcPeerLink::dataChannelOpened(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  std::function<void(std::shared_ptr<DataChannel>)> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = onDataChannel_;
  }
  // Without a callback the channel is simply let go, so the callback has to be set before the peer
  // can open one.
  if (callback) callback(RtcDataChannel::wrap(std::move(channel)));
}

// Runs on the offering side after each answer is applied, so with a video track the callback can
// come more than once over a link's life.
void RtcPeerLink::answerApplied() {
  // On the signaling thread: the media lock may be held by a thread that
  // waits for this one. A track still being added was not in the offer, so
  // its encoder does not exist yet either.
  if (!hasVideoSink_.load(std::memory_order_acquire)) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = onVideoSendReady_;
  }
  if (callback) callback();
}

void RtcPeerLink::trackAdded(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  auto track = transceiver->receiver()->track();
  // Audio tracks are ignored. The kind check is also what makes the cast to a video track below
  // valid.
  if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return;
  std::function<void(std::shared_ptr<RemoteVideoTrack>)> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = onRemoteVideoTrack_;
  }
  if (!callback) return;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video(
      static_cast<webrtc::VideoTrackInterface*>(track.get()));
  callback(std::make_shared<RtcRemoteVideoTrack>(std::move(video)));
}

// Text that does not parse gives an empty array, not an error. The time is monotonic, so a change
// of the wall clock cannot distort it. The sampler is shared by single requests and the periodic
// log.
LinkStats RtcPeerLink::makeLinkStats(const std::string& reportJson) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(reportJson));
  return sampler_.sample(doc.array(), toSeconds(Clock::system().monotonic()));
}

// `done` runs in the stack's completion, not on the caller's stack. It is not called at all if the
// link has gone or no report came, so nothing may wait for it.
void RtcPeerLink::collectStats(std::function<void(const LinkStats&)> done) {
  std::weak_ptr<RtcPeerLink> weak = weak_from_this();
  auto delivered = rtc::make_ref_counted<StatsDelivered>(
      [weak, done = std::move(done)](const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
        auto self = weak.lock();
        if (!self || !report) return;
        const LinkStats stats = self->makeLinkStats(report->ToJson());
        if (done) done(stats);
      });
  connection_->GetStats(delivered.get());
}

// May be called from any thread; the timer is made on the main thread, where it also has to be
// released.
void RtcPeerLink::startStatsLog(std::function<void(const QString&)> line) {
  if (!onMainThread()) {
    std::weak_ptr<RtcPeerLink> weak = weak_from_this();
    postToMain([weak, line] {
      if (auto self = weak.lock()) self->startStatsLog(line);
    });
    return;
  }
  std::weak_ptr<RtcPeerLink> weak = weak_from_this();
  // The first line comes after ten seconds, then one every ten. The tick holds the link weakly,
  // since the link owns the timer. Starting again replaces the timer, so lines are not doubled.
  statsTimer_ = scheduler_.every(seconds(10), seconds(10), [weak, line] {
    auto self = weak.lock();
    if (!self) return;
    self->collectStats([line](const LinkStats& stats) {
      if (line) line(statsLine(stats));
    });
  });
}

// From another thread this returns before the timer has stopped, so a tick may still follow. If
// the link dies first, its destructor takes care of the timer.
void RtcPeerLink::stopStatsLog() {
  if (!onMainThread()) {
    std::weak_ptr<RtcPeerLink> weak = weak_from_this();
    postToMain([weak] {
      if (auto self = weak.lock()) self->stopStatsLog();
    });
    return;
  }
  statsTimer_.reset();
}

// Ends the connection but keeps the object, so calls made afterwards still find one. The warm-up
// lock is taken only after Close() has returned, so the stack's threads cannot be kept waiting for
// it meanwhile.
void RtcPeerLink::close() {
  stopStatsLog();
  connection_->Close();
  std::lock_guard lock(warmMutex_);
  encoderWarmup_.reset();
}

// Reads the list without a lock, so it is to be called on the main thread, like handle().
int RtcPeerLink::heldCandidateCount() const {
  return int(pendingCandidates_.size());
}
bool RtcPeerLink::hasRemoteDescription() const {
  return hasRemoteDescription_;
}
bool RtcPeerLink::statsLogRunning() const {
  return statsTimer_ && statsTimer_->active();
}

// Null when the connection could not be made, so callers have to check.
std::shared_ptr<PeerLink> RtcPeerLinkFactory::make(const QList<IceServerConfig>& iceServers, bool relayOnly,
                                                   std::weak_ptr<SignalSender> signal) {
  return RtcPeerLink::create(makeRTCConfiguration(toIceServers(iceServers), relayOnly), std::move(signal),
                             options_);
}

// Keeps the servers and their addresses in order. A missing username or credential stays an empty
// string, as is usual for STUN servers, which need neither.
webrtc::PeerConnectionInterface::IceServers RtcPeerLinkFactory::toIceServers(
    const QList<IceServerConfig>& servers) {
  webrtc::PeerConnectionInterface::IceServers out;
  for (const auto& s : servers) {
    webrtc::PeerConnectionInterface::IceServer server;
    for (const QString& url : s.urls) server.urls.push_back(url.toStdString());
    if (s.username) server.username = s.username->toStdString();
    if (s.credential) server.password = s.credential->toStdString();
    out.push_back(std::move(server));
  }
  return out;
}

}  // namespace qm
