// The viewer service against the real host service, both signed in to the
// signal relay on 127.0.0.1: pairing by code, connecting over real peer links
// on the loopback interface (and reconnecting), and an invitation among three
// devices (see LoopbackWorld.h).
#include "viewer/ViewerService.h"

#include "LoopbackWorld.h"
#include "core/Log.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace qm {
namespace {

using Phase = ViewerService::ConnectionPhase;
using InviteStatus = ViewerService::Invite::Status;

using test::Viewer;
using test::waitUntil;

class ViewerHost : public test::LoopbackWorld {};

TEST_F(ViewerHost, PairingByCodeStoresEachOtherAndShowsTheHostOnline) {
  Viewer& viewer = addViewer("Laptop");
  const PairedHost paired = pairWithHost(viewer);
  EXPECT_EQ(paired.id, host->service->identity()->deviceID());
  EXPECT_EQ(paired.publicKey, host->service->identity()->publicKeyBase64());
  EXPECT_EQ(paired.name, "Studio");
  EXPECT_EQ(host->asked, QStringList{"Laptop"});
  ASSERT_EQ(host->service->viewers().size(), 1);
  EXPECT_EQ(host->service->viewers()[0].id, viewer.service->identity()->deviceID());
  EXPECT_EQ(host->service->viewers()[0].platform, "Linux");
  EXPECT_EQ(viewer.service->hosts(), QList<PairedHost>{paired});
  EXPECT_TRUE(
      waitUntil([&] { return viewer.service->status(paired.id) == ViewerService::HostStatus::online; }));

  // Refused at the host: the viewer hears so.
  Viewer& other = addViewer("Stranger");
  host->allow = false;
  host->service->openPairing();
  ASSERT_TRUE(waitUntil([&] { return host->service->pairing().has_value(); }));
  auto refused = other.pair(host->service->pairing()->code.display());
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<ViewerService::PairingError>(*refused), ViewerService::PairingError::rejected);
  // A code nobody shows.
  auto unknown = other.pair("ZZZZ-ZZZZ-ZZZZ");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<ViewerService::PairingError>(*unknown), ViewerService::PairingError::unknownCode);
}

TEST_F(ViewerHost, ConnectsReconnectsAndEndsWithTheHost) {
  test::VirtualTime viewerTimers;  // the viewer's own deadlines, advanced by hand
  Viewer& viewer = addViewer("Laptop", &viewerTimers);
  const PairedHost paired = pairWithHost(viewer);
  ViewerService& v = *viewer.service;
  ASSERT_TRUE(waitUntil([&] { return v.status(paired.id) == ViewerService::HostStatus::online; }));

  // The host's first session never offers: the deadline gives up on it and
  // one second later a new session is asked for.
  host->stallNext = 1;
  v.connect(paired, ViewerService::kUserRetries);
  const QString first = v.connection()->session;
  ASSERT_TRUE(waitUntil([&] { return v.connection()->phase == Phase::negotiating(); }));
  ASSERT_TRUE(
      waitUntil([&] { return host->service->active() && host->service->active()->session == first; }));
  v.viewerSession()->send(ControlMessage::Viewport{1600, 1000});  // held until "ctl" opens

  viewerTimers.advance(ViewerService::kConnectDeadline);
  EXPECT_EQ(v.connection()->phase, Phase::requesting());
  // The host ends its side on the viewer's "bye".
  ASSERT_TRUE(waitUntil([&] { return !host->service->active(); }));
  viewerTimers.advance(ViewerService::kReconnectPause);
  const QString second = v.connection()->session;
  EXPECT_NE(second, first);

  ASSERT_TRUE(waitUntil([&] { return v.connection()->phase == Phase::connected(); }, 15000));
  EXPECT_TRUE(v.canSendInput());
  EXPECT_EQ(host->service->active()->session, second);
  ASSERT_TRUE(waitUntil([&] { return host->service->active()->connected; }));
  ASSERT_TRUE(waitUntil([&] { return !v.displays().isEmpty(); }));
  EXPECT_EQ(v.currentDisplay(), 7u);
  EXPECT_EQ(host->sessionsMade, 2);

  // Requests of the new session reach the host.
  v.viewerSession()->send(ControlMessage::Viewport{1280, 800});
  v.nextDesktop();
  ASSERT_TRUE(waitUntil([&] { return host->received->size() >= 5; }));
  EXPECT_EQ(host->received->at(0), ControlMessage(ControlMessage::Viewport{1280, 800}));
  EXPECT_FALSE(host->received->contains(ControlMessage(ControlMessage::Viewport{1600, 1000})));

  // "Disconnect" at the host.
  host->service->endSession(true);
  ASSERT_TRUE(
      waitUntil([&] { return v.connection()->phase == Phase::ended("The computer ended the session."); }));
  EXPECT_EQ(v.viewerSession(), nullptr);
  viewerTimers.advance(60s);
  EXPECT_EQ(v.connection()->phase, Phase::ended("The computer ended the session."));
  v.disconnect();
}

TEST_F(ViewerHost, InvitationAddsAThirdDeviceWithTheInvitersAnswer) {
  Viewer& inviter = addViewer("Laptop");
  Viewer& newcomer = addViewer("Tablet");
  const PairedHost paired = pairWithHost(inviter);
  ASSERT_TRUE(
      waitUntil([&] { return inviter.service->status(paired.id) == ViewerService::HostStatus::online; }));
  host->asked.clear();
  ViewerService& a = *inviter.service;

  auto waitReady = [&] {
    return waitUntil([&] { return a.invite() && a.invite()->status == InviteStatus::ready(); });
  };

  // First the inviter says no: only that request is refused.
  a.startInvite(paired);
  ASSERT_TRUE(waitReady());
  ASSERT_TRUE(host->service->pairing());
  EXPECT_EQ(*a.invite()->code, host->service->pairing()->code);
  std::optional<ViewerService::PairResult> result;
  newcomer.service->pair(a.invite()->code->display(), std::nullopt,
                         [&](const ViewerService::PairResult& r) { result = r; });
  ASSERT_TRUE(waitUntil([&] { return a.invite()->ask.has_value(); }));
  EXPECT_EQ(a.invite()->ask->name, "Tablet");
  EXPECT_EQ(a.invite()->ask->platform, "Linux");
  a.answerInvite(false);
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(std::get<ViewerService::PairingError>(*result), ViewerService::PairingError::rejected);
  EXPECT_EQ(a.invite()->status, InviteStatus::ready());

  // Then yes, with the same code still open.
  result.reset();
  newcomer.service->pair(a.invite()->code->display(), std::nullopt,
                         [&](const ViewerService::PairResult& r) { result = r; });
  ASSERT_TRUE(waitUntil([&] { return a.invite()->ask.has_value(); }));
  a.answerInvite(true);
  EXPECT_EQ(a.invite()->status, InviteStatus::finishing("Tablet"));
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<PairedHost>(*result));
  EXPECT_EQ(std::get<PairedHost>(*result).id, paired.id);
  ASSERT_TRUE(waitUntil([&] { return a.invite()->status == InviteStatus::added("Tablet"); }));
  EXPECT_TRUE(host->asked.isEmpty());  // nobody was asked at the host
  EXPECT_EQ(host->service->viewers().size(), 2);
  EXPECT_FALSE(host->service->pairing());
  a.endInvite();
}

}  // namespace
}  // namespace qm
