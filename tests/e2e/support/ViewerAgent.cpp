// The viewer side of the end-to-end agent: a ViewerService wired the way the
// application wires it, reporting its published state, the host's streams and
// a summary of every decoded frame as lines.
#include "AgentIo.h"
#include "Agents.h"
#include "core/KeyVault.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/SignalingClientPort.h"
#include "core/VideoFrame.h"
#include "platform/dbus/ComputerName.h"
#include "platform/secret/KeychainStore.h"
#include "platform/webrtc/WebRtc.h"
#include "viewer/ViewerService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointF>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace qm::e2e {
namespace {

// One colour with channels from 0 to 255, as sample() yields it.
struct Rgb {
  int r = 0, g = 0, b = 0;
  // The largest difference in a single channel, not a sum. Between (10, 200, 30) and (50, 190, 30)
  // the channels differ by 40, 10 and 0, so the distance is 40, which is not yet more than
  // kChange.
  int distance(const Rgb& o) const {
    return std::max({std::abs(r - o.r), std::abs(g - o.g), std::abs(b - o.b)});
  }
  // Two lower-case hex digits per channel, padded with a zero: (255, 8, 0) gives "#ff0800".
  QString name() const {
    return QStringLiteral("#%1%2%3")
        .arg(r, 2, 16, QLatin1Char('0'))
        .arg(g, 2, 16, QLatin1Char('0'))
        .arg(b, 2, 16, QLatin1Char('0'));
  }
};

// Receives the decoded frames of the remote track (on the decoder's thread)
// and reports the colour at a few chosen points: on the first frame, when the
// frame size changes and whenever a colour moves by more than kChange in a
// channel. The report's time is the moment the frame was handed over. Counts
// the frames, and the freezes: a frame that came more than kFreezeMs after
// the one before it (on a screen that keeps changing).
class FrameProbe final : public VideoFrameSink {
 public:
  static constexpr int kChange = 40;
  // A radius of 3 gives a block of 7 by 7, 49 pixels, and fewer where the frame's edge cuts it.
  static constexpr int kRadius = 3;  // the block averaged around a point
  static constexpr qint64 kFreezeMs = 200;

  // Points are fractions of the frame's width and height, so they stay valid when its size
  // changes. Rearming makes the next frame report even if there are as many points as before and
  // their colours happen to be close to the old ones.
  void setPoints(std::vector<QPointF> points) {
    std::lock_guard lock(mutex_);
    points_ = std::move(points);
    rearmLocked();
  }
  // The next frame reports (the first of a new track).
  void rearm() {
    std::lock_guard lock(mutex_);
    rearmLocked();
  }

  qint64 frames() const { return frames_.load(); }
  qint64 freezes() const { return freezes_.load(); }
  // The size at the last report, which is also that of the latest frame, since a new size always
  // reports. It is 0 by 0 after rearming until the next frame comes.
  std::pair<int, int> size() const {
    std::lock_guard lock(mutex_);
    return {width_, height_};
  }

  // The counters are atomic and updated before the lock, so every frame counts whether or not it
  // reports. The lock then covers the points and the last reported state, which commands change
  // from the main thread.
  void pushFrame(std::shared_ptr<const I420Frame> frame) override {
    ++frames_;
    const qint64 now = clock_.elapsed();
    // The exchange stores this frame's time and yields the previous one. Frames at 1000 and 1250
    // ms are 250 ms apart and count as a freeze; a gap of exactly 200 ms does not. The initial -1
    // keeps the first frame from counting.
    if (const qint64 last = lastFrameMs_.exchange(now); last >= 0 && now - last > kFreezeMs) ++freezes_;
    std::lock_guard lock(mutex_);
    std::vector<Rgb> colors;
    colors.reserve(points_.size());
    for (const QPointF& p : points_) colors.push_back(sample(*frame, p));
    // After rearming, the stored width of 0 makes this true. Comparing the number of colours also
    // protects the loop below, which indexes last_ by the position in colors.
    bool changed = frame->width != width_ || frame->height != height_ || colors.size() != last_.size();
    // The comparison is with the last reported colour, not the previous frame's, so a slow fade is
    // noticed too. A channel going 100, 130, 145 reports at 145, because 45 is more than 40 while
    // 30 was not.
    for (size_t i = 0; !changed && i < colors.size(); ++i) changed = colors[i].distance(last_[i]) > kChange;
    if (!changed) return;
    width_ = frame->width;
    height_ = frame->height;
    last_ = colors;
    QJsonArray names;
    for (const Rgb& c : colors) names.append(c.name());
    // Written while the lock is held, so setPoints() cannot rearm between the stored state and its
    // report. "n" counts from the agent's start and is not reset by rearming.
    emitEvent("frame",
              {{"w", frame->width}, {"h", frame->height}, {"n", double(frames_.load())}, {"colors", names}});
  }

 private:
  // Averages a block around the point and converts it to RGB, which evens out single pixels
  // disturbed by compression.
  static Rgb sample(const I420Frame& f, QPointF p) {
    // In a frame 1280 wide, 0.5 gives column 640, and 1.0 gives 1280, which is clamped to the last
    // column, 1279.
    const int cx = std::clamp(int(p.x() * f.width), 0, f.width - 1);
    const int cy = std::clamp(int(p.y() * f.height), 0, f.height - 1);
    double y = 0, u = 0, v = 0;
    int n = 0;
    // The bounds cut the block at the frame's edges. The centre always lies inside a non-empty
    // frame, so n is at least 1 for the division below.
    for (int yy = std::max(0, cy - kRadius); yy <= std::min(f.height - 1, cy + kRadius); ++yy) {
      for (int xx = std::max(0, cx - kRadius); xx <= std::min(f.width - 1, cx + kRadius); ++xx) {
        y += f.dataY()[size_t(yy) * f.strideY + xx];
        // I420 keeps one U and one V value for each 2 by 2 block of pixels, so both coordinates
        // are halved: pixel (641, 11) reads chroma (320, 5).
        u += f.dataU()[size_t(yy / 2) * f.strideU + xx / 2];
        v += f.dataV()[size_t(yy / 2) * f.strideV + xx / 2];
        ++n;
      }
    }
    // Limited-range BT.601: black is at Y 16, and U and V are centred on 128. An average of Y 81,
    // U 90, V 240 becomes 65, -38 and 112, and the formulas below give about 254, -1 and -1, so
    // "#fe0000" after clamping.
    y = y / n - 16;
    u = u / n - 128;
    v = v / n - 128;
    // Rounding and compression can put a result slightly outside 0 to 255, which would break the
    // two-digit names.
    auto clamp = [](double c) { return std::clamp(int(std::lround(c)), 0, 255); };
    return {clamp(1.164 * y + 1.596 * v), clamp(1.164 * y - 0.391 * u - 0.813 * v),
            clamp(1.164 * y + 2.018 * u)};
  }

  // The caller holds mutex_. It is not recursive, so setPoints() has to call this and not rearm().
  void rearmLocked() {
    last_.clear();
    width_ = height_ = 0;
  }

  // Guards points_, last_, width_ and height_. The atomics below are read and written without it.
  mutable std::mutex mutex_;
  std::vector<QPointF> points_;
  std::vector<Rgb> last_;
  int width_ = 0;
  int height_ = 0;
  std::atomic<qint64> frames_{0};
  std::atomic<qint64> freezes_{0};
  // Milliseconds on clock_, or -1 before the first frame.
  std::atomic<qint64> lastFrameMs_{-1};
  // Started in its initializer and constant from then on, so the decoder's thread can read it
  // without the lock.
  const QElapsedTimer clock_ = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
};

// These names are part of the line protocol. The switch has no default, so a compiler can warn
// about a new kind that has no name here; the empty string after it covers only values outside the
// enumeration.
QString phaseKind(ViewerService::ConnectionPhase::Kind kind) {
  using K = ViewerService::ConnectionPhase::Kind;
  switch (kind) {
    case K::ended:
      return "ended";
    case K::requesting:
      return "requesting";
    case K::negotiating:
      return "negotiating";
    case K::connected:
      return "connected";
  }
  return {};
}

// Gives the "error" field of "pairFailed" and is built like phaseKind(): a new error needs its
// name added here.
QString pairingErrorName(ViewerService::PairingError e) {
  using E = ViewerService::PairingError;
  switch (e) {
    case E::invalidCode:
      return "invalidCode";
    case E::unknownCode:
      return "unknownCode";
    case E::rejected:
      return "rejected";
    case E::wrongMac:
      return "wrongMac";
    case E::notConnected:
      return "notConnected";
    case E::timedOut:
      return "timedOut";
    case E::badProof:
      return "badProof";
    case E::tooManyAttempts:
      return "tooManyAttempts";
    case E::ownMac:
      return "ownMac";
  }
  return {};
}

// A statistic that is not available becomes null, which keeps it apart from a measured 0.
QJsonValue number(const std::optional<double>& v) {
  return v ? QJsonValue(*v) : QJsonValue();
}

// Drives a ViewerService from stdin commands and reports its signals. Decoded frames take another
// path: the video track hands them to probe_ on the decoder's thread, and the probe writes its own
// reports.
class ViewerAgent {
 public:
  explicit ViewerAgent(const AgentOptions& options) : options_(options) {}

  int run() {
    keys_ = std::make_unique<KeyVault>(makeKeychainStore(), KeyVault::applicationAccounts());
    reportKeyStore(*keys_);
    links_ = makeWebRtcLinkFactory(!options_.network);
    ViewerService::Deps deps;
    deps.keyStore = keys_.get();
    deps.peerLinks = links_.get();
    // The address is resolved once, here, and copied into the closure, so every signaling port
    // made later uses the same one.
    deps.makeSignaling = [address = SignalingAddress::resolve(Settings())](const DeviceIdentity& identity,
                                                                           const QString& deviceName,
                                                                           const QString& platform) {
      return makeSignalingPort(address, identity, DeviceIdentity::Role::Viewer, deviceName, platform);
    };
    const QString name = options_.name.isEmpty() ? dbus::computerName() : options_.name;
    service_ = std::make_unique<ViewerService>(QString::fromLatin1(SignalingClient::kPlatform), name,
                                               keys_->items(), deps);
    // Connected before signaling starts, so that its first changes are not missed.
    observe();
    // Once the key store has given them: the identity, and the paired hosts
    // read with it.
    auto started = [this] {
      emitEvent("started", {{"role", "viewer"}, {"id", service_->identity()->deviceID()}});
      emitHosts();
    };
    // An identity that is already present is reported at once, as a wait for the signal could then
    // be in vain.
    if (service_->identity())
      started();
    else
      QObject::connect(service_.get(), &ViewerService::identityChanged, started);
    service_->startSignaling();

    QObject anchor;
    // The end of stdin and the "quit" command both just leave the event loop; the teardown follows
    // below, on the way out of run().
    readCommands(
        &anchor, [this](const QJsonObject& c) { command(c); }, [] { QCoreApplication::quit(); });
    const int rc = QCoreApplication::exec();
    // The session ends first, then the service, then the key vault and the link factory that its
    // Deps point to. WebRTC is shut down last, when no link factory is left.
    service_->disconnect();
    service_.reset();
    keys_.reset();
    links_.reset();
    shutdownWebRtc();
    return rc;
  }

 private:
  void observe() {
    ViewerService* s = service_.get();
    QObject::connect(s, &ViewerService::signalingChanged, [s] {
      emitEvent("signaling", {{"state", stateText(s->signaling())}});
    });
    // A change of the pairings and a change of who is online both send the full list, with each
    // host's status.
    QObject::connect(s, &ViewerService::hostsChanged, [this] { emitHosts(); });
    QObject::connect(s, &ViewerService::onlineChanged, [this] { emitHosts(); });
    QObject::connect(s, &ViewerService::connectionChanged, [s] {
      // Stays null when there is no connection, so the end of one is reported as well.
      QJsonValue c;
      if (const auto& conn = s->connection()) {
        c = QJsonObject{{"session", conn->session},
                        {"host", conn->host.id},
                        {"phase", phaseKind(conn->phase.kind)},
                        {"text", conn->phase.text}};
      }
      emitEvent("connection", {{"connection", c}});
    });
    QObject::connect(s, &ViewerService::displaysChanged, [s] {
      QJsonArray list;
      for (const DisplayDescriptor& d : s->displays())
        list.append(QJsonObject{{"id", double(d.id)},
                                {"name", d.name},
                                {"w", double(d.pixelWidth)},
                                {"h", double(d.pixelHeight)},
                                {"virtual", d.isVirtual}});
      emitEvent("displays", {{"displays", list}});
    });
    QObject::connect(s, &ViewerService::desktopActionsChanged, [s] {
      QJsonArray list;
      for (DesktopAction a : s->desktopActions()) list.append(QString(desktopActionName(a)));
      emitEvent("desktopActions", {{"actions", list}});
    });
    QObject::connect(s, &ViewerService::videoTrackChanged, [this, s] {
      if (const auto& track = s->videoTrack()) {
        // Rearmed before the sink is set: otherwise the new track's first frame could arrive first
        // and go unreported if it looked like the last one of the old track.
        probe_->rearm();
        track->setSink(probe_);
      }
      emitEvent("video", {{"track", s->videoTrack() != nullptr}});
    });
    QObject::connect(s, &ViewerService::linkInterruptedChanged, [s] {
      emitEvent("interrupted", {{"interrupted", s->linkInterrupted()}});
    });
    QObject::connect(s, &ViewerService::captureBlockedChanged, [s] {
      emitEvent("captureBlocked", {{"blocked", s->captureBlocked()}});
    });
    QObject::connect(s, &ViewerService::waitingForApprovalChanged, [s] {
      emitEvent("waitingForApproval", {{"waiting", s->waitingForApproval()}});
    });
    QObject::connect(s, &ViewerService::cursorUpdate, [](double x, double y) {
      emitEvent("cursor", {{"x", x}, {"y", y}});
    });
    QObject::connect(s, &ViewerService::clipboardUpdate, [](const QString& text) {
      emitEvent("clipboard", {{"text", text}});
    });
    QObject::connect(s, &ViewerService::textFocusUpdate, [](const TextFocus& focus) {
      // Null when the focus comes without a rectangle, otherwise x, y, width and height in that
      // order.
      QJsonValue rect;
      if (focus.rect) rect = QJsonArray{focus.rect->x, focus.rect->y, focus.rect->width, focus.rect->height};
      emitEvent("textFocus", {{"active", focus.active}, {"rect", rect}});
    });
  }

  void emitHosts() {
    QJsonArray list;
    for (const PairedHost& h : service_->hosts()) {
      // Any status other than online or offline is reported as "checking".
      const auto status = service_->status(h.id);
      list.append(QJsonObject{{"id", h.id},
                              {"name", h.name},
                              {"status", status == ViewerService::HostStatus::online    ? "online"
                                         : status == ViewerService::HostStatus::offline ? "offline"
                                                                                        : "checking"}});
    }
    emitEvent("hosts", {{"hosts", list}});
  }

  // Returns a copy, or none when no paired host has this id.
  std::optional<PairedHost> host(const QString& id) const {
    for (const PairedHost& h : service_->hosts())
      if (h.id == id) return h;
    return std::nullopt;
  }

  // Runs on the main thread, one command at a time. Pairing, connecting and statistics finish
  // later and report from callbacks or from the signals in observe().
  void command(const QJsonObject& c) {
    const QString cmd = c.value("cmd").toString();
    if (cmd == "pair") {
      // Ends in one of two reports: "paired" with the new host's id, which "connect" then takes,
      // or "pairFailed" with both the error's name and its message for the user.
      service_->pair(c.value("code").toString(), std::nullopt, [](const ViewerService::PairResult& r) {
        if (const auto* h = std::get_if<PairedHost>(&r)) {
          emitEvent("paired", {{"host", h->id}, {"name", h->name}});
        } else {
          const auto e = std::get<ViewerService::PairingError>(r);
          emitEvent("pairFailed", {{"error", pairingErrorName(e)}, {"text", ViewerService::message(e)}});
        }
      });
    } else if (cmd == "connect") {
      const auto h = host(c.value("host").toString());
      // Only a host in the service's list can be connected to; an unknown id is answered with an
      // error and leaves the present connection alone.
      if (!h) return emitEvent("error", {{"text", "no such host"}});
      service_->connect(*h, ViewerService::kUserRetries);
    } else if (cmd == "disconnect") {
      service_->disconnect();
    } else if (cmd == "forget") {
      service_->forget(c.value("host").toString());
    } else if (cmd == "send") {
      send(c.value("message").toObject());
    } else if (cmd == "desktop") {
      // As the session panel's tile does.
      if (auto a = desktopActionFromName(c.value("action").toString())) service_->desktopAction(*a);
    } else if (cmd == "probe") {
      std::vector<QPointF> points;
      // Each point is an array of two fractions, so [[0.5, 0.5]] watches the middle of the frame.
      // A missing coordinate reads as 0.
      for (const QJsonValue& p : c.value("points").toArray())
        points.emplace_back(p.toArray().at(0).toDouble(), p.toArray().at(1).toDouble());
      probe_->setPoints(std::move(points));
    } else if (cmd == "frames") {
      const auto [w, h] = probe_->size();
      emitEvent(
          "frames",
          {{"count", double(probe_->frames())}, {"freezes", double(probe_->freezes())}, {"w", w}, {"h", h}});
    } else if (cmd == "stats") {
      const auto& session = service_->viewerSession();
      // Without a session the report goes out with no statistics, so a test waiting for the answer
      // still gets one.
      if (!session) return emitEvent("stats", {});
      // The callback captures nothing, so it does not depend on the agent or the session still
      // being there when the statistics arrive.
      session->collectStats([](const LinkStats& s) {
        emitEvent("stats", {{"fps", number(s.framesPerSecond)},
                            {"kbps", number(s.bitrateKbps)},
                            {"rttMs", number(s.roundTripMs)},
                            {"decodeMs", number(s.decodeMs)},
                            {"w", s.frameWidth ? QJsonValue(double(*s.frameWidth)) : QJsonValue()},
                            {"h", s.frameHeight ? QJsonValue(double(*s.frameHeight)) : QJsonValue()},
                            {"codec", s.codec ? QJsonValue(*s.codec) : QJsonValue()},
                            {"keyFrameRequests",
                             s.keyFrameRequests ? QJsonValue(double(*s.keyFrameRequests)) : QJsonValue()}});
      });
    } else if (cmd == "state") {
      emitEvent("state",
                {{"signaling", stateText(service_->signaling())},
                 {"id", service_->identity() ? QJsonValue(service_->identity()->deviceID()) : QJsonValue()},
                 {"canSendInput", service_->canSendInput()}});
    } else if (cmd == "quit") {
      QCoreApplication::quit();
    } else {
      emitEvent("error", {{"text", "unknown command " + cmd}});
    }
  }

  // A data-channel message in its wire form: input as the session window
  // sends it (only while input may be sent), everything else on "ctl" at once.
  void send(const QJsonObject& wire) {
    // The object is written out as JSON again and decoded like a message from the wire, so a test
    // can send only what the decoder accepts. Anything else leaves message empty and is reported
    // as not sent.
    const auto message = ControlMessage::decode(QJsonDocument(wire).toJson(QJsonDocument::Compact));
    const auto& session = service_->viewerSession();
    bool sent = false;
    if (message && session) {
      if (const auto* input = message->as<ControlMessage::Input>()) {
        // For input, "ok" means that sending was allowed at this moment; send() gives no result
        // that is looked at. For other messages it is what sendNow() returned.
        sent = service_->canSendInput();
        if (sent) session->send(input->event);
      } else {
        sent = session->sendNow(*message);
      }
    }
    // Every "send" command gets exactly one such answer, also when the message was bad or there
    // was no session.
    emitEvent("sent", {{"ok", sent}});
  }

  const AgentOptions options_;
  std::unique_ptr<KeyVault> keys_;
  std::unique_ptr<PeerLinkFactory> links_;
  // Declared after the key vault and the links, so that it is destroyed before them.
  std::unique_ptr<ViewerService> service_;
  // Shared with the video track as its sink. It lives as long as the agent, so the points and
  // counters carry over from one track to the next.
  std::shared_ptr<FrameProbe> probe_ = std::make_shared<FrameProbe>();
};

}  // namespace

int runViewer(const AgentOptions& options) {
  // Blocks until the agent quits; the event loop's result becomes the exit code of the process.
  return ViewerAgent(options).run();
}

}  // namespace qm::e2e
