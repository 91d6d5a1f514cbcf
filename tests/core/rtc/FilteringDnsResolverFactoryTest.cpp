/*
 * Tests the filter that refuses host names resolving to unwanted addresses, at two levels.
 * Resolving puts it over a FakeResolver with preset answers and reads the result through WebRTC's
 * own wrapper, without a real lookup. MeetingByName then joins two peer links on loopback and
 * rewrites the host's candidate to carry a name, so the connection depends on the viewer resolving
 * it. Those names come from /etc/hosts, and the two tests that need them are skipped when no entry
 * fits.
 */
#include "platform/webrtc/FilteringDnsResolverFactory.h"

#include "TwoPeers.h"
#include "core/CandidateFilter.h"
#include "core/Log.h"

#include <api/stats/rtcstats_objects.h>
#include <p2p/base/basic_async_resolver_factory.h>
#include <rtc_base/event.h>

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qm {
namespace {

using test::Side;
using test::waitUntil;

// Resolves every name to `addresses`, first of a family first, as the
// system's lookup does; finishes when the test says so.
class FakeResolver final : public rtc::AsyncResolverInterface {
 public:
  FakeResolver(std::vector<rtc::IPAddress> addresses, int error, int* alive)
      : addresses_(std::move(addresses)), error_(error), alive_(alive) {
    ++*alive_;
  }
  ~FakeResolver() override { --*alive_; }
  // Only remembers the question; the lookup counts as done when finish() is called.
  void Start(const rtc::SocketAddress& addr) override { asked_ = addr; }
  void Start(const rtc::SocketAddress& addr, int) override { asked_ = addr; }
  // Returns the first address of the wanted family, combined with the host name and port that were
  // asked for. When there is none, addr stays as it was.
  bool GetResolvedAddress(int family, rtc::SocketAddress* addr) const override {
    for (const auto& ip : addresses_) {
      if (ip.family() != family) continue;
      *addr = asked_;
      addr->SetResolvedIP(ip);
      return true;
    }
    return false;
  }
  int GetError() const override { return error_; }
  // The object deletes itself, so it has to be created with new, and pointers to it are dead after
  // this call.
  void Destroy(bool) override { delete this; }
  void finish() { SignalDone(this); }

 private:
  std::vector<rtc::IPAddress> addresses_;
  int error_;
  int* alive_;
  rtc::SocketAddress asked_;
};

// Passes ownership of each new resolver to the caller, but also writes its address to *made_,
// which is how the test reaches finish() on an object it doesn't own.
class FakeResolverFactory final : public webrtc::AsyncResolverFactory {
 public:
  FakeResolverFactory(std::vector<rtc::IPAddress> addresses, int error, FakeResolver** made, int* alive)
      : addresses_(std::move(addresses)), error_(error), made_(made), alive_(alive) {}
  rtc::AsyncResolverInterface* Create() override {
    return *made_ = new FakeResolver(addresses_, error_, alive_);
  }

 private:
  std::vector<rtc::IPAddress> addresses_;
  int error_;
  FakeResolver** made_;
  int* alive_;
};

// The filter over a fake lookup, wrapped as the stack wraps a connection's resolver.
struct Resolving {
  // The addresses of inner and alive are handed out here. Both are declared before stackView, so
  // they are already initialised when it is built, and a copied Resolving would still have its
  // factory write to the first one.
  Resolving(std::vector<rtc::IPAddress> addresses, bool admitLoopback, int error = 0)
      : stackView(std::make_unique<FilteringDnsResolverFactory>(
            std::make_unique<FakeResolverFactory>(std::move(addresses), error, &inner, &alive),
            admitLoopback)) {}
  // Runs a whole lookup in one call: the wrapper creates and starts the fake, finish() reports it
  // done, and the result can be read from the returned resolver.
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> resolve(int* callbacks) {
    auto resolver =
        stackView.CreateAndResolve(rtc::SocketAddress("peer.example", 4000), [callbacks] { ++*callbacks; });
    // Has to follow CreateAndResolve, which sets inner through the factory's Create().
    inner->finish();
    return resolver;
  }
  FakeResolver* inner = nullptr;
  int alive = 0;
  webrtc::WrappingAsyncDnsResolverFactory stackView;
};

rtc::IPAddress ip(const char* text) {
  rtc::IPAddress out;
  EXPECT_TRUE(rtc::IPFromString(text, &out)) << text;
  return out;
}

// What the stack gets for `family` when a name resolves to `addresses`; none when refused.
std::optional<rtc::SocketAddress> resolvedThrough(const std::vector<rtc::IPAddress>& addresses,
                                                  bool admitLoopback, int family) {
  Resolving r(addresses, admitLoopback);
  int callbacks = 0;
  auto resolver = r.resolve(&callbacks);
  // The callback has to come exactly once even when the address is refused, or the stack would
  // wait for an answer.
  EXPECT_EQ(callbacks, 1);
  // A recognisable value, so the check below can show that a refusal leaves the caller's address
  // untouched.
  rtc::SocketAddress out("untouched", 1);
  if (!resolver->result().GetResolvedAddress(family, &out)) {
    EXPECT_EQ(out.hostname(), "untouched");
    return std::nullopt;
  }
  return out;
}

TEST(FilteringDnsResolverFactory, RefusesWhatTheCandidateRulesDropAndKeepsTheRest) {
  log::TestSink quiet;
  struct Case {
    const char* address;
    bool kept;
    bool keptOnLoopbackOnlyLink;
  };
  // 127.0.1.1 is where Debian's /etc/hosts puts the machine's own host name.
  const Case cases[] = {
      {"127.0.1.1", false, true},           {"127.0.0.1", false, true},        {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},    {"169.254.169.254", false, false}, {"fe80::1", false, false},
      {"::ffff:169.254.0.1", false, false}, {"0.0.0.0", false, false},         {"::", false, false},
      {"::ffff:0.0.0.0", false, false},     {"192.0.2.10", true, true},        {"2001:db8::5", true, true},
      {"::ffff:192.0.2.10", true, true},
  };
  for (const Case& c : cases) {
    const rtc::IPAddress address = ip(c.address);
    for (bool admitLoopback : {false, true}) {
      SCOPED_TRACE(std::string(c.address) + (admitLoopback ? " loopback-only link" : ""));
      // Asks for the address's own family, which is IPv6 for the mapped forms, and a kept address
      // has to come back in the form it went in.
      const auto got = resolvedThrough({address}, admitLoopback, address.family());
      const bool expected = admitLoopback ? c.keptOnLoopbackOnlyLink : c.kept;
      ASSERT_EQ(got.has_value(), expected);
      if (got) {
        EXPECT_EQ(got->ipaddr(), address);
        EXPECT_EQ(got->hostname(), "peer.example");
        EXPECT_EQ(got->port(), 4000);
      }
    }
  }
}

TEST(FilteringDnsResolverFactory, JudgesEachFamilyOnItsOwnAndPassesErrorsThrough) {
  log::TestSink logs;
  // The stack asks for IPv6 first and falls back to IPv4 when refused.
  const std::vector<rtc::IPAddress> mixed{ip("::1"), ip("192.0.2.10")};
  // Refusing ::1 must not cost the name its usable IPv4 address, which the next lines fetch from
  // the same list.
  EXPECT_FALSE(resolvedThrough(mixed, false, AF_INET6));
  const auto v4 = resolvedThrough(mixed, false, AF_INET);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ipaddr(), ip("192.0.2.10"));

  // Drops what the checks above logged, because the comparison below expects exactly one line.
  logs.clear();
  Resolving loopback({ip("127.0.1.1")}, false);
  int callbacks = 0;
  auto resolver = loopback.resolve(&callbacks);
  rtc::SocketAddress out;
  EXPECT_FALSE(resolver->result().GetResolvedAddress(AF_INET, &out));
  // Asked a second time on purpose: the refusal has to repeat, but the log line must not.
  EXPECT_FALSE(resolver->result().GetResolvedAddress(AF_INET, &out));
  // A refused address isn't reported as a lookup error; the caller just gets no address.
  EXPECT_EQ(resolver->result().GetError(), 0);
  EXPECT_EQ(
      logs.lines(log::Category::Rtc),
      std::vector<QString>{QStringLiteral("remote candidate dropped: its host name resolves to 127.0.1.1")})
      << "one line per name";
  resolver.reset();
  EXPECT_EQ(loopback.alive, 0) << "the wrapped lookup goes with the resolver";

  // A lookup that fails by itself: its error code has to come out unchanged, and the callback
  // still runs once.
  Resolving failing({}, false, 5);
  callbacks = 0;
  resolver = failing.resolve(&callbacks);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(resolver->result().GetError(), 5);
  EXPECT_FALSE(resolver->result().GetResolvedAddress(AF_INET, &out));
}

// Names in /etc/hosts whose every entry is a loopback address and that the
// candidate text rules keep, with their addresses. Read from the file, so
// that looking for one sends no query to a name server.
std::vector<std::pair<QString, std::vector<QString>>> loopbackHostNames() {
  // Collects names with all their loopback addresses, and separately the names seen with any other
  // address, then removes the latter. If the file can't be opened the list is empty, and the tests
  // that use it skip.
  QFile file(QStringLiteral("/etc/hosts"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  std::vector<std::pair<QString, std::vector<QString>>> names;
  std::vector<QString> refused;
  for (QByteArray raw : file.readAll().split('\n')) {
    if (qsizetype hash = raw.indexOf('#'); hash >= 0) raw.truncate(hash);
    const QStringList fields = QString::fromLatin1(raw).simplified().split(u' ', Qt::SkipEmptyParts);
    if (fields.size() < 2) continue;
    // An address counts as loopback when the candidate rules drop it by default but keep it with
    // the second argument set, so this list follows the same rules as the code under test.
    const bool loopback = shouldDropRemoteAddress(fields[0]) && !shouldDropRemoteAddress(fields[0], true);
    for (qsizetype i = 1; i < fields.size(); ++i) {
      // Lowercased so that spellings differing only in case are merged into one entry.
      const QString name = fields[i].toLower();
      auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == name; });
      if (!loopback)
        refused.push_back(name);
      else if (it == names.end())
        names.push_back({name, {fields[0]}});
      else
        it->second.push_back(fields[0]);
    }
  }
  std::erase_if(names, [&](const auto& n) {
    return shouldDropRemoteAddress(n.first) ||
           std::find(refused.begin(), refused.end(), n.first) != refused.end();
  });
  return names;
}

// Candidate pairs the link's connection holds now.
int candidatePairs(RtcPeerLink& link) {
  // Statistics arrive through a callback, so the event makes this function wait for them. The
  // count starts at -1 to keep "never delivered" apart from "no pairs", and is written before the
  // event is set.
  class Count : public webrtc::RTCStatsCollectorCallback {
   public:
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
      pairs = int(report->GetStatsOfType<webrtc::RTCIceCandidatePairStats>().size());
      done.Set();
    }
    int pairs = -1;
    rtc::Event done;
  };
  auto count = rtc::make_ref_counted<Count>();
  link.nativeConnection()->GetStats(count.get());
  EXPECT_TRUE(count->done.Wait(webrtc::TimeDelta::Seconds(5)));
  return count->pairs;
}

// A host and a viewer on loopback. The viewer learns a single candidate of
// the host's, with its address written as `name`; the host learns none of
// the viewer's. So the two meet only if the viewer resolves the name and
// probes what it resolved to.
struct MeetingByName {
  Side host;
  Side viewer;

  // Carries the signalling by hand between two held relays: the offer and one rewritten candidate
  // to the viewer, then the answer to the host. Any step that fails returns early with ready still
  // false, so a test has to check ready before it relies on the meeting.
  MeetingByName(const QString& name, RtcPeerLinkOptions viewerOptions) : viewer(viewerOptions) {
    if (!host.link || !viewer.link) return;
    // Held before the offer is made, so that no payload slips through to the other side by itself.
    host.relay->hold();
    viewer.relay->hold();
    host.link->createDataChannel(QStringLiteral("ctl"), DataChannelInit{});
    host.link->makeOffer();
    std::optional<SignalPayload> offer;
    std::optional<SignalPayload::Candidate> candidate;
    if (!waitUntil([&] {
          for (auto& p : host.relay->takeHeld()) {
            if (p.as<SignalPayload::Offer>()) offer = p;
            const auto* c = p.as<SignalPayload::Candidate>();
            if (c && !candidate && c->sdp.contains(u" udp ") && c->sdp.contains(u" 127.0.0.1 "))
              candidate = *c;
          }
          return offer && candidate;
        }))
      return;
    candidate->sdp.replace(QStringLiteral(" 127.0.0.1 "), u' ' + name + u' ');
    // The offer goes first, since a remote candidate belongs to a remote description.
    viewer.link->handle(*offer);
    viewer.link->handle(*candidate);
    std::optional<SignalPayload> answer;
    // Whatever else the viewer sends, its candidates included, is taken out here and discarded,
    // which is what keeps them from the host.
    if (!waitUntil([&] {
          for (auto& p : viewer.relay->takeHeld())
            if (p.as<SignalPayload::Answer>()) answer = p;
          return answer.has_value();
        }))
      return;
    host.link->handle(*answer);
    ready = true;
  }
  bool ready = false;
};

// Compares just the start of the line because the address at its end depends on the machine.
bool droppedByName(const log::TestSink& logs) {
  for (const QString& line : logs.lines(log::Category::Rtc))
    if (line.startsWith(u"remote candidate dropped: its host name resolves to ")) return true;
  return false;
}

TEST(FilteringDnsResolverFactory, AHostNameThatResolvesToLoopbackIsNeverProbed) {
  const auto names = loopbackHostNames();
  if (names.empty()) GTEST_SKIP() << "no name in /etc/hosts resolves to loopback alone";
  log::TestSink logs;
  RtcPeerLinkOptions options;
  options.refuseLoopbackNames = true;  // as a real session's link
  MeetingByName meeting(names.front().first, options);
  ASSERT_TRUE(meeting.ready);
  // Waits for the drop to be logged before counting pairs; a count of zero taken before the name
  // was resolved would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return droppedByName(logs); }, 5000)) << qPrintable(names.front().first);
  // The stack pairs a candidate as soon as it is resolved; none was.
  EXPECT_EQ(candidatePairs(*meeting.viewer.link), 0);
  EXPECT_FALSE(meeting.viewer.events->reached(PeerConnectionState::Connected));
}

TEST(FilteringDnsResolverFactory, ALoopbackOnlyLinkStillReachesItsPeerByHostName) {
  const auto names = loopbackHostNames();
  auto it = std::find_if(names.begin(), names.end(),
                         [](const auto& n) { return n.second == std::vector{QStringLiteral("127.0.0.1")}; });
  if (it == names.end()) GTEST_SKIP() << "no name in /etc/hosts resolves to 127.0.0.1 alone";
  log::TestSink logs;
  MeetingByName meeting(it->first, {});
  ASSERT_TRUE(meeting.ready);
  // Both sides have to connect. The host was given no candidate, so it learns the viewer's address
  // from the viewer's incoming connectivity checks.
  ASSERT_TRUE(waitUntil([&] {
    return meeting.host.events->reached(PeerConnectionState::Connected) &&
           meeting.viewer.events->reached(PeerConnectionState::Connected);
  })) << qPrintable(it->first);
  EXPECT_FALSE(droppedByName(logs));
}

}  // namespace
}  // namespace qm
