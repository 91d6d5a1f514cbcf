// Blocked capture with its resume poll, and the frame rate that follows the
// link's bitrate estimate.
#include "core/Log.h"
#include "host/HostSession.h"
#include "host/HostSessionDetail.h"

#include <cmath>

namespace qm {

// ---- blocked capture

void HostSession::captureWasBlocked() {
  if (closed_) return;
  ++blockGeneration_;
  captureBlocked_ = true;
  if (onCaptureBlocked) onCaptureBlocked(true);
  sendControl(ControlMessage::CaptureBlocked{});
  if (resumeTimer_) return;  // a block while blocked keeps the poll running
  std::weak_ptr<HostSession> weak = weak_from_this();
  resumeTimer_ = scheduler_.every(kResumeEvery, kResumeEvery, [weak] {
    if (auto self = weak.lock()) self->pollResume();
  });
}

void HostSession::pollResume() {
  if (!captureBlocked_ || closed_ || resuming_ || !captureBackend_->hasAccess()) return;
  resuming_ = true;
  const qint64 generation = blockGeneration_;
  onDisplayGate([generation](HostSession& s) {
    bool ok = true;
    try {
      s.recaptureCurrentDisplay();
    } catch (...) {
      ok = false;
    }
    s.postMain([ok, generation](HostSession& s) { s.captureResumed(ok, generation); });
  });
}

DisplayId HostSession::recaptureCurrentDisplay() {
  const std::optional<DisplayId> retina = hiDpi_.displayID();
  const DisplayId captured = capture(retina ? *retina : sharedDisplay_.load());
  if (!hiDpi_.displayID()) sharedDisplay_ = captured;
  onMainAndWait([&] { moveInput(captured); });
  return captured;
}

void HostSession::captureResumed(bool ok, qint64 generation) {
  resuming_ = false;
  // A failed attempt, or one that began before a newer block, counts for
  // nothing: the poll tries again.
  if (!ok || closed_ || !captureBlocked_ || generation != blockGeneration_) return;
  log::host(QStringLiteral("capture works again"));
  captureBlocked_ = false;
  resumeTimer_.reset();
  if (onCaptureBlocked) onCaptureBlocked(false);
  sendControl(ControlMessage::CaptureResumed{});
  postMain([](HostSession& s) { s.sendDisplays(); });  // after "captureResumed"
}

// ---- frame rate

int HostSession::frameRateFor(double kbps) {
  for (int rate : kFrameRates)
    if (kbps / rate >= kKbpsPerFrame) return rate;
  return kFrameRateFloor;
}

void HostSession::startFrameRateTimer() {
  std::weak_ptr<HostSession> weak = weak_from_this();
  frameRateTimer_ = scheduler_.every(kFrameRateFirst, kFrameRateEvery, [weak] {
    if (auto self = weak.lock()) self->frameRateTick();
  });
}

void HostSession::frameRateTick() {
  std::weak_ptr<HostSession> weak = weak_from_this();
  link_->collectStats([weak](const LinkStats& stats) {
    // A target that is present counts, even at 0.
    const std::optional<double> kbps = stats.targetKbps ? stats.targetKbps : stats.availableKbps;
    postToMain([weak, kbps] {
      if (auto self = weak.lock()) self->adaptFrameRate(kbps.value_or(0), !kbps);
    });
  });
}

void HostSession::adaptFrameRate(double kbps, bool missing) {
  if (missing || !(kbps > 0) || closed_) return;  // no vote
  const int candidate = frameRateFor(kbps);
  if (candidate > frameRate_) {
    if (++raiseVotes_ < kVotesToRaise) return;  // raised only at the third check in a row
  } else if (candidate == frameRate_) {
    raiseVotes_ = 0;
    return;
  }
  raiseVotes_ = 0;
  log::host(QStringLiteral("frame rate %1 -> %2 at %3 kbps")
                .arg(frameRate_)
                .arg(candidate)
                .arg(QString::number(std::trunc(kbps), 'f', 0)));
  frameRate_ = candidate;
  link_->setVideoSendLimits(maxBitrate_, frameRate_);  // resolution kept; only the rate moves
  capturer_->setFrameRate(frameRate_);                 // no picture is read that would not be sent
}

}  // namespace qm
