#include "platform/webrtc/FilteringDnsResolverFactory.h"

#include "core/CandidateFilter.h"
#include "core/Log.h"

#include <p2p/base/basic_async_resolver_factory.h>
#include <rtc_base/third_party/sigslot/sigslot.h>

#include <QString>

namespace qm {
namespace {

// Used on one thread, like the resolver it wraps. Owns the wrapped resolver
// until Destroy(), which hands it its own Destroy(): a lookup still running
// then ends without a signal and the wrapped resolver deletes itself.
class FilteringResolver final : public rtc::AsyncResolverInterface, public sigslot::has_slots<> {
 public:
  FilteringResolver(rtc::AsyncResolverInterface* inner, bool admitLoopback)
      : inner_(inner), admitLoopback_(admitLoopback) {
    inner_->SignalDone.connect(this, &FilteringResolver::innerDone);
  }

  void Start(const rtc::SocketAddress& addr) override { inner_->Start(addr); }
  void Start(const rtc::SocketAddress& addr, int family) override { inner_->Start(addr, family); }
  bool GetResolvedAddress(int family, rtc::SocketAddress* addr) const override;
  int GetError() const override { return inner_->GetError(); }
  void Destroy(bool wait) override {
    inner_->SignalDone.disconnect(this);
    inner_->Destroy(wait);
    delete this;
  }

 private:
  ~FilteringResolver() override = default;
  void innerDone(rtc::AsyncResolverInterface*) { SignalDone(this); }

  rtc::AsyncResolverInterface* const inner_;
  const bool admitLoopback_;
  mutable bool logged_ = false;
};

bool FilteringResolver::GetResolvedAddress(int family, rtc::SocketAddress* addr) const {
  rtc::SocketAddress resolved;
  if (!inner_->GetResolvedAddress(family, &resolved)) return false;
  const rtc::IPAddress& ip = resolved.ipaddr();
  if (ip.family() != AF_INET && ip.family() != AF_INET6) return false;
  const QString text = QString::fromStdString(ip.ToString());
  if (shouldDropRemoteAddress(text, admitLoopback_)) {
    // The stack asks once per family; one line per name is enough.
    if (!logged_) log::rtc(QStringLiteral("remote candidate dropped: its host name resolves to ") + text);
    logged_ = true;
    return false;
  }
  *addr = resolved;
  return true;
}

}  // namespace

FilteringDnsResolverFactory::FilteringDnsResolverFactory(std::unique_ptr<webrtc::AsyncResolverFactory> inner,
                                                         bool admitLoopback)
    : inner_(std::move(inner)), admitLoopback_(admitLoopback) {}

std::unique_ptr<FilteringDnsResolverFactory> FilteringDnsResolverFactory::aroundDefault(bool admitLoopback) {
  // What the stack makes itself when a connection is given no resolver.
  return std::make_unique<FilteringDnsResolverFactory>(std::make_unique<webrtc::BasicAsyncResolverFactory>(),
                                                       admitLoopback);
}

rtc::AsyncResolverInterface* FilteringDnsResolverFactory::Create() {
  rtc::AsyncResolverInterface* inner = inner_->Create();
  return inner ? new FilteringResolver(inner, admitLoopback_) : nullptr;
}

}  // namespace qm
