#include "platform/webrtc/RtcFactory.h"

#include "core/CodecPreferences.h"
#include "core/Log.h"
#include "platform/webrtc/FilteringDnsResolverFactory.h"
#include "platform/webrtc/HighLevelCodecFactories.h"
#include "platform/webrtc/RtcSctpTransportFactory.h"

#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/call/call_factory_interface.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <modules/audio_device/include/audio_device.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <p2p/client/basic_port_allocator.h>
#include <rtc_base/event.h>
#include <rtc_base/logging.h>
#include <rtc_base/network.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/field_trial.h>

#include <QString>

#include <nss.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef NDEBUG
#error "The WebRTC archive was built without NDEBUG; defining it here changes class layouts."
#endif

namespace qm {
namespace {

// Knows the loopback network alone. Used on the network thread only, as
// every network manager is.
class LoopbackNetworkManager final : public rtc::NetworkManagerBase {
 public:
  LoopbackNetworkManager() : alive_(std::make_shared<bool>(true)) {}
  ~LoopbackNetworkManager() override { *alive_ = false; }

  void StartUpdating() override {
    if (started_++ > 0 && !announced_) return;
    // Announce asynchronously, as the real manager does.
    std::weak_ptr<bool> alive = alive_;
    rtc::Thread::Current()->PostTask([this, alive] {
      auto flag = alive.lock();
      if (!flag || !*flag) return;
      if (!announced_) {
        auto network = std::make_unique<rtc::Network>("lo", "loopback", rtc::IPAddress(INADDR_LOOPBACK), 8,
                                                      rtc::ADAPTER_TYPE_LOOPBACK);
        network->AddIP(rtc::IPAddress(INADDR_LOOPBACK));
        std::vector<std::unique_ptr<rtc::Network>> list;
        list.push_back(std::move(network));
        bool changed = false;
        MergeNetworkList(std::move(list), &changed);
        announced_ = true;
      }
      SignalNetworksChanged();
    });
  }
  void StopUpdating() override {
    if (started_ > 0) --started_;
  }

 private:
  std::shared_ptr<bool> alive_;
  int started_ = 0;
  bool announced_ = false;
};

struct FactoryState {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  std::unique_ptr<LoopbackNetworkManager> loopbackNetwork;  // network thread only
  // Debian's SRTP library opens an NSS context for every cipher it makes
  // and closes it again; the last close shuts NSS down and the next open
  // loads its modules (and SQLite) anew, several times per connection. One
  // context held for the factory's life keeps NSS up: a cipher's context
  // is then a count.
  NSSInitContext* nss = nullptr;
};

std::mutex g_mutex;
bool g_created = false;
bool g_shutDown = false;
FactoryState* g_state = nullptr;  // left alive on purpose when shutdown cannot stop the threads
RtcFactoryOptions g_options;
std::atomic<int> g_live{0};
// Read on the stack's threads, which must never wait for g_mutex.
std::atomic<rtc::Thread*> g_signaling{nullptr};
// Serialises connection creation while the factory options are switched.
std::mutex g_createMutex;

// Field trials are read through a global pointer; the text must outlive the
// factory and its threads, which a failed shutdown leaves running: never freed.
// Made once. The static is read on every call, so it stays in the program and
// holds the text for the leak checker (a pointer only ever written is dropped
// by the compiler, and the text then looks leaked).
const char* keptFieldTrials(std::string text) {
  static const std::string* const kept = new std::string(std::move(text));
  return kept->c_str();
}

void configureLibraryLog() {
  rtc::LoggingSeverity severity = rtc::LS_NONE;
  if (const char* level = std::getenv("QUILLOMERE_RTC_LOG")) {
    if (!std::strcmp(level, "verbose"))
      severity = rtc::LS_VERBOSE;
    else if (!std::strcmp(level, "info"))
      severity = rtc::LS_INFO;
    else if (!std::strcmp(level, "warning"))
      severity = rtc::LS_WARNING;
    else if (!std::strcmp(level, "error"))
      severity = rtc::LS_ERROR;
  }
  rtc::LogMessage::LogToDebug(severity);
  rtc::LogMessage::SetLogToStderr(severity != rtc::LS_NONE);
}

// `tuned`: the options came with measurement overrides, which the log says.
FactoryState* create(const RtcFactoryOptions& options, bool tuned) {
  configureLibraryLog();
  rtc::InitializeSSL();
  webrtc::field_trial::InitFieldTrialsFromString(keptFieldTrials(fieldTrials(options)));
  if (tuned)
    log::rtc(QStringLiteral("peer-connection factory tuned for a measurement: pacer burst %1 ms, playout %2, "
                            "SCTP timers %3")
                 .arg(options.pacerBurstMs)
                 .arg(options.immediatePlayout ? QStringLiteral("immediate") : QStringLiteral("smoothed"))
                 .arg(options.interactiveSctpTimers ? QStringLiteral("interactive") : QStringLiteral("stack")));

  auto state = new FactoryState;
  // The flags the SRTP library itself uses: no databases, nothing written.
  state->nss = NSS_InitContext(
      "", "", "", "", nullptr,
      NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN | NSS_INIT_OPTIMIZESPACE);
  if (!state->nss) log::rtc("NSS could not be initialised; SRTP will set it up per cipher");
  state->network = rtc::Thread::CreateWithSocketServer();
  state->worker = rtc::Thread::Create();
  state->signaling = rtc::Thread::Create();
  state->network->SetName("rtc-network", nullptr);
  state->worker->SetName("rtc-worker", nullptr);
  state->signaling->SetName("rtc-signaling", nullptr);
  state->network->Start();
  state->worker->Start();
  state->signaling->Start();

  state->taskQueueFactory = webrtc::CreateDefaultTaskQueueFactory();
  // No sound device is opened: the audio module is the dummy one, made on
  // the worker thread where it is used.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm = state->worker->BlockingCall([&] {
    return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio,
                                             state->taskQueueFactory.get());
  });

  // The parts the stack's own factory function puts together, and the data
  // channels' SCTP transports with the interactive timers (or the stack's),
  // counting their packets.
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = state->network.get();
  deps.worker_thread = state->worker.get();
  deps.signaling_thread = state->signaling.get();
  deps.socket_factory = state->network->socketserver();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = webrtc::CreateCallFactory();
  deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
  deps.sctp_factory =
      std::make_unique<RtcSctpTransportFactory>(state->network.get(), options.interactiveSctpTimers);
  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.adm = adm;
  media.audio_encoder_factory = webrtc::CreateBuiltinAudioEncoderFactory();
  media.audio_decoder_factory = webrtc::CreateBuiltinAudioDecoderFactory();
  media.audio_processing = webrtc::AudioProcessingBuilder().Create();
  media.video_encoder_factory = std::make_unique<HighLevelEncoderFactory>();
  media.video_decoder_factory = std::make_unique<HighLevelDecoderFactory>();
  media.trials = deps.trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));
  state->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!state->factory) {
    log::rtc("peer-connection factory could not be created");
    return state;
  }
  state->loopbackNetwork = std::make_unique<LoopbackNetworkManager>();
  return state;
}

FactoryState* stateLocked() {
  if (g_shutDown) return nullptr;
  if (!g_created) {
    g_created = true;
    const char* burst = std::getenv("QUILLOMERE_RTC_PACER_BURST_MS");
    const char* playout = std::getenv("QUILLOMERE_RTC_PLAYOUT");
    const char* sctpTimers = std::getenv("QUILLOMERE_RTC_SCTP_TIMERS");
    g_state = create(withTuningOverrides(g_options, burst, playout, sctpTimers), burst || playout || sctpTimers);
    if (g_state && g_state->factory) g_signaling = g_state->signaling.get();
  }
  return g_state;
}

std::vector<webrtc::RtpCodecCapability> videoCapabilities(bool receiver) {
  auto* factory = peerConnectionFactory();
  if (!factory) return {};
  auto caps = receiver ? factory->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO)
                       : factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO);
  return caps.codecs;
}

}  // namespace

bool configurePeerConnectionFactory(const RtcFactoryOptions& options) {
  std::lock_guard lock(g_mutex);
  if (g_created) return false;
  g_options = options;
  return true;
}

RtcFactoryOptions withTuningOverrides(RtcFactoryOptions options, const char* pacerBurstMs,
                                      const char* playout, const char* sctpTimers) {
  if (pacerBurstMs) {
    bool ok = false;
    const int ms = QByteArray(pacerBurstMs).toInt(&ok);
    if (ok && ms >= 0 && ms <= 1000)
      options.pacerBurstMs = ms;
    else
      log::rtc(QStringLiteral("QUILLOMERE_RTC_PACER_BURST_MS ignored: ") +
               QString::fromLocal8Bit(pacerBurstMs));
  }
  if (playout) {
    if (!std::strcmp(playout, "immediate"))
      options.immediatePlayout = true;
    else if (!std::strcmp(playout, "smoothed"))
      options.immediatePlayout = false;
    else
      log::rtc(QStringLiteral("QUILLOMERE_RTC_PLAYOUT ignored: ") + QString::fromLocal8Bit(playout));
  }
  if (sctpTimers) {
    if (!std::strcmp(sctpTimers, "interactive"))
      options.interactiveSctpTimers = true;
    else if (!std::strcmp(sctpTimers, "stack"))
      options.interactiveSctpTimers = false;
    else
      log::rtc(QStringLiteral("QUILLOMERE_RTC_SCTP_TIMERS ignored: ") + QString::fromLocal8Bit(sctpTimers));
  }
  return options;
}

std::string fieldTrials(const RtcFactoryOptions& options) {
  std::string trials;
  if (options.pacerBurstMs > 0)
    trials += "WebRTC-BurstyPacer/burst:" + std::to_string(options.pacerBurstMs) + "ms/";
  if (options.immediatePlayout) trials += "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/";
  return trials;
}

webrtc::PeerConnectionFactoryInterface* peerConnectionFactory() {
  std::lock_guard lock(g_mutex);
  FactoryState* state = stateLocked();
  return state ? state->factory.get() : nullptr;
}

rtc::Thread* rtcSignalingThread() {
  return g_signaling.load();
}

void shutdownPeerConnectionFactory() {
  FactoryState* state = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_shutDown) return;
    g_shutDown = true;  // from here on no new connection is made
    state = g_state;
  }
  if (!state || !state->factory) return;
  // Releases deferred to the signaling thread run first. The stack's threads
  // may want g_mutex meanwhile, so it is not held while waiting for them.
  for (int round = 0; round < 3; ++round) {
    rtc::Event drained;
    state->signaling->PostTask([&drained] { drained.Set(); });
    drained.Wait(webrtc::TimeDelta::Seconds(5));
  }
  if (int live = g_live.load(); live > 0) {
    log::rtc(QStringLiteral("rtc shutdown: %1 objects still alive, threads left running").arg(live));
    return;
  }
  {
    std::lock_guard lock(g_mutex);
    g_state = nullptr;
    g_signaling = nullptr;
  }
  state->factory = nullptr;
  state->network->BlockingCall([&] { state->loopbackNetwork.reset(); });
  state->signaling->Stop();
  state->worker->Stop();
  state->network->Stop();
  if (state->nss) NSS_ShutdownContext(state->nss);
  delete state;
  rtc::CleanupSSL();
}

webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> createPeerConnection(
    const webrtc::PeerConnectionInterface::RTCConfiguration& config, webrtc::PeerConnectionObserver* observer,
    bool loopbackOnly, bool refuseLoopbackNames) {
  webrtc::PeerConnectionFactoryInterface* factory = nullptr;
  std::unique_ptr<cricket::PortAllocator> allocator;
  {
    std::lock_guard lock(g_mutex);
    FactoryState* state = stateLocked();
    if (!state || !state->factory)
      return webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "no peer-connection factory");
    factory = state->factory.get();
    if (loopbackOnly) {
      allocator = std::make_unique<cricket::BasicPortAllocator>(
          state->loopbackNetwork.get(),
          std::make_unique<rtc::BasicPacketSocketFactory>(state->network->socketserver()));
    }
  }
  webrtc::PeerConnectionDependencies dependencies(observer);
  // Remote host names are resolved by the stack itself, after our text rules
  // have seen them; the resolver refuses what those rules would drop.
  dependencies.async_resolver_factory =
      FilteringDnsResolverFactory::aroundDefault(loopbackOnly && !refuseLoopbackNames);
  if (!loopbackOnly) return factory->CreatePeerConnectionOrError(config, std::move(dependencies));
  dependencies.allocator = std::move(allocator);
  // The connection takes the network mask from the factory's options when it
  // is made: lift the default mask (which hides loopback) for this one only.
  std::lock_guard lock(g_createMutex);
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;
  factory->SetOptions(options);
  auto result = factory->CreatePeerConnectionOrError(config, std::move(dependencies));
  factory->SetOptions(webrtc::PeerConnectionFactoryInterface::Options());
  return result;
}

webrtc::PeerConnectionInterface::RTCConfiguration makeRTCConfiguration(
    const webrtc::PeerConnectionInterface::IceServers& iceServers, bool relayOnly) {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.servers = iceServers;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  config.type = relayOnly ? webrtc::PeerConnectionInterface::kRelay : webrtc::PeerConnectionInterface::kAll;
  return config;
}

std::vector<webrtc::RtpCodecCapability> preferredVideoCodecs(bool receiver) {
  auto codecs = videoCapabilities(receiver);
  std::vector<CodecDescription> descriptions;
  descriptions.reserve(codecs.size());
  for (const auto& c : codecs) descriptions.push_back(CodecDescription{c.name, c.parameters});
  std::vector<webrtc::RtpCodecCapability> ordered;
  ordered.reserve(codecs.size());
  for (size_t i : codecPreferenceOrder(descriptions)) ordered.push_back(codecs[i]);
  return ordered;
}

bool applyCodecPreferences(const std::vector<webrtc::RtpCodecCapability>& codecs,
                           webrtc::RtpTransceiverInterface* transceiver) {
  if (!transceiver) return false;
  std::vector<webrtc::RtpCodecCapability> copy = codecs;  // the stack takes a mutable view
  webrtc::RTCError error = transceiver->SetCodecPreferences(copy);
  if (!error.ok()) {
    log::rtc(QStringLiteral("setCodecPreferences failed: ") + QString::fromUtf8(error.message()));
    return false;
  }
  return true;
}

RtcLiveObject::RtcLiveObject() {
  ++g_live;
}
RtcLiveObject::RtcLiveObject(const RtcLiveObject&) {
  ++g_live;
}
RtcLiveObject::~RtcLiveObject() {
  --g_live;
}
int RtcLiveObject::count() {
  return g_live.load();
}

}  // namespace qm
