#pragma once

#include <QStringView>

namespace qm {

// Whether a remote ICE candidate line must be dropped before it reaches the
// peer connection. Candidates are unsigned and pass through the signaling
// service, so one must never make this device probe its own loopback
// interface or link-local neighbours.
//
// The line is split at spaces (runs count once); fewer than five pieces is
// malformed and dropped. The fifth piece is the connection address. Dropped:
// loopback (127.0.0.0/8, ::1 in any spelling), unspecified (0.0.0.0/8, ::),
// link-local (169.254.0.0/16, fe80::/10), the IPv4-mapped IPv6 forms of all
// of these, the numeric shorthands that name resolution would turn into such
// an address ("127.1", "0x7f000001"), and "localhost" names. Other host
// names, such as mDNS ".local" names, are kept.
//
// `admitLoopback` keeps loopback candidates: for two peers on one machine in
// tests and local runs only.
bool shouldDropRemoteCandidate(QStringView candidate, bool admitLoopback = false);

// The same rules on one connection address (the fifth piece of a candidate
// line, or an address a remote host name resolved to). Host names other
// than "localhost" ones are kept: what they resolve to is judged again once
// resolved.
bool shouldDropRemoteAddress(QStringView address, bool admitLoopback = false);

}  // namespace qm
