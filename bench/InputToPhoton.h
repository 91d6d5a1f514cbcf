#pragma once

// Input to photon through a viewer agent (tests/e2e/support) connected to a
// host whose screen shows the desktop peer's paint window: a key or a click
// sent by the viewer until the pixels it changed are decoded at the viewer.

#include "AgentProcess.h"
#include "WireForms.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QRect>
#include <QSize>
#include <QTest>

#include <optional>
#include <vector>

namespace qm::bench {

// The time of an agent's report, in ms on the system's monotonic clock.
inline double agentEventMs(const QJsonObject& event) {
  return event.value("t").toDouble() / 1000.0;
}

// Has the viewer send `message` on its control channel; the time it was sent.
inline std::optional<double> sendFromViewer(e2e::AgentProcess& viewer, const QJsonObject& message) {
  viewer.send({{"cmd", "send"}, {"message", message}});
  const auto sent = viewer.waitEvent("sent", {}, 5000);
  if (!sent || !sent->value("ok").toBool()) return std::nullopt;
  return agentEventMs(*sent);
}

// A press: when the viewer sent it and when its change was decoded there
// (ms on the system's monotonic clock).
struct Press {
  double sentMs;
  double seenMs;
  double ms() const { return seenMs - sentMs; }
};

// `count` presses, keys and clicks in turn, on the paint window at `window`
// of a screen of `screen` pixels. A press whose change did not come within
// 5 s is left out.
inline std::vector<Press> inputToPhoton(e2e::AgentProcess& viewer, QRect window, QSize screen, int count = 40) {
  namespace wire = e2e::wire;
  // The probe sits in the top-left quadrant; clicks land in the one below,
  // away from it (the pointer is part of the picture).
  const double px = (window.x() + window.width() / 4.0) / screen.width(),
               py = (window.y() + window.height() / 4.0) / screen.height();
  const double cx = (window.x() + window.width() / 4.0) / screen.width(),
               cy = (window.y() + window.height() * 0.75) / screen.height();
  viewer.send({{"cmd", "probe"}, {"points", QJsonArray{QJsonArray{px, py}}}});
  viewer.waitEvent("frame", {}, 5000);
  // One click to give the window the keyboard, not measured.
  sendFromViewer(viewer, wire::button("left", true, cx, cy));
  sendFromViewer(viewer, wire::button("left", false, cx, cy));
  QTest::qWait(500);
  std::vector<Press> presses;
  for (int i = 0; i < count; ++i) {
    viewer.skip("frame");
    std::optional<double> sent;
    if (i % 2 == 0) {
      sent = sendFromViewer(viewer, wire::key(0, true));
      if (sent && !sendFromViewer(viewer, wire::key(0, false))) sent.reset();
    } else {
      sent = sendFromViewer(viewer, wire::button("left", true, cx, cy));
      if (sent && !sendFromViewer(viewer, wire::button("left", false, cx, cy))) sent.reset();
    }
    const auto changed = sent ? viewer.waitEvent("frame", {}, 5000) : std::nullopt;
    if (changed) presses.push_back({*sent, agentEventMs(*changed)});
    // Out of step with the frame clock.
    QTest::qWait(60 + int(QRandomGenerator::global()->bounded(90)));
  }
  return presses;
}

// The same presses' times from the viewer's sending until the change was
// decoded (ms).
inline std::vector<double> inputToPhotonMs(e2e::AgentProcess& viewer, QRect window, QSize screen,
                                           int count = 40) {
  std::vector<double> ms;
  for (const Press& p : inputToPhoton(viewer, window, screen, count)) ms.push_back(p.ms());
  return ms;
}

}  // namespace qm::bench
