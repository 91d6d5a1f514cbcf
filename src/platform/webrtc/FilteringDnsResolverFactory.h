#pragma once

// Resolves the host names of remote candidates, and refuses every result the
// remote-candidate rules would drop (core/CandidateFilter.h). A name passes
// the text rules, yet may resolve to this device's own loopback (the
// machine's host name, names in /etc/hosts, DNS names pointing at 127.0.0.1)
// or to a link-local neighbour; the stack would then probe it.
//
// A refused family reads as "not resolved" (GetResolvedAddress false), so the
// stack drops that candidate. Lookups, errors and completion are the wrapped
// resolver's own: completion is passed on at once, on the thread the wrapped
// resolver signals it (the one that started the lookup).
//
// This is the older resolver interface: the stack in use fills a connection's
// older resolver slot with its default itself and refuses a connection given
// both kinds, so a resolver of the newer kind cannot be given at all.

#include <api/async_resolver_factory.h>

#include <memory>

namespace qm {

class FilteringDnsResolverFactory final : public webrtc::AsyncResolverFactory {
 public:
  // `admitLoopback` keeps loopback results, as for loopback-only connections.
  FilteringDnsResolverFactory(std::unique_ptr<webrtc::AsyncResolverFactory> inner, bool admitLoopback);
  // Around the stack's default resolver (the system's name lookup).
  static std::unique_ptr<FilteringDnsResolverFactory> aroundDefault(bool admitLoopback);

  rtc::AsyncResolverInterface* Create() override;

 private:
  const std::unique_ptr<webrtc::AsyncResolverFactory> inner_;
  const bool admitLoopback_;
};

}  // namespace qm
