/*
 * Tests which remote candidates are dropped because of their address, the fifth space-separated
 * piece of the candidate text. Most of the cases go through line(), which varies nothing but that
 * piece, so a different verdict comes from the address alone. A second argument of true reverses
 * the loopback rule, while unspecified and link-local addresses are still dropped.
 */
#include "core/CandidateFilter.h"

#include <QString>

#include <gtest/gtest.h>

namespace qm {
namespace {

QString line(const QString& address) {
  return QStringLiteral("candidate:1 1 udp 2122260223 %1 54321 typ host generation 0").arg(address);
}

TEST(CandidateFilter, DropsLoopbackLinkLocalAndUnspecifiedAddresses) {
  const char* dropped[] = {
      "127.0.0.1", "127.8.9.10", "::1", "0.0.0.0", "::", "169.254.10.20", "fe80::1", "FE80::1%en0",
      // beyond the plain prefixes
      "0:0:0:0:0:0:0:1", "0000::0001", "::ffff:127.0.0.1", "::FFFF:7f00:1", "::ffff:0.0.0.0",
      "::ffff:169.254.1.1", "fe81::1", "febf::abcd", "fe90::1%eth0", "[::1]", "0.1.2.3", "127.1",
      "0x7f000001", "2130706433", "0x7f.1", "localhost", "LOCALHOST.", "app.localhost",
  };
  for (const char* a : dropped) EXPECT_TRUE(shouldDropRemoteCandidate(line(a))) << a;
}

TEST(CandidateFilter, KeepsRoutableAddressesAndNames) {
  const char* kept[] = {
      "10.0.0.2",    "192.168.1.5", "fd00::1",  "2001:db8::5", "fec0::1", "::ffff:10.1.2.3",
      "1.2.3.4",     "host.local",  "8a2b4c1e-1111-2222-3333-444455556666.local",
      "notlocalhost", "203.0.113.7",
  };
  for (const char* a : kept) EXPECT_FALSE(shouldDropRemoteCandidate(line(a))) << a;
}

TEST(CandidateFilter, SplitsAtSpacesOnly) {
  // With no fifth piece there is no address to judge, and the candidate is dropped.
  EXPECT_TRUE(shouldDropRemoteCandidate(u"candidate:1 1 udp 2122260223"));  // four pieces
  EXPECT_FALSE(shouldDropRemoteCandidate(u"candidate:1 1 udp 2122260223 10.0.0.2"));
  EXPECT_FALSE(shouldDropRemoteCandidate(u"candidate:1  1   udp 2122260223 10.0.0.2 9 typ host"));
  EXPECT_TRUE(shouldDropRemoteCandidate(u"candidate:1  1   udp 2122260223 127.0.0.1 9 typ host"));
  // a tab does not separate: the fifth piece is then the name after the loopback address
  EXPECT_FALSE(shouldDropRemoteCandidate(u"candidate:1 1 udp 2122260223\t127.0.0.1 peer.local 9"));
  EXPECT_TRUE(shouldDropRemoteCandidate(u""));
}

TEST(CandidateFilter, AdmitLoopbackKeepsOnlyLoopback) {
  for (const char* a : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "localhost"})
    EXPECT_FALSE(shouldDropRemoteCandidate(line(a), true)) << a;
  for (const char* a : {"0.0.0.0", "::", "169.254.1.1", "fe80::1"})
    EXPECT_TRUE(shouldDropRemoteCandidate(line(a), true)) << a;
}

}  // namespace
}  // namespace qm
