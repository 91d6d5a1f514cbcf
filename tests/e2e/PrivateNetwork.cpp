/*
 * Keeps a network namespace alive with a shell child and reaches it again through that child's
 * process id. The constructor starts the shell, waits for its "up" line and then tries one entry
 * with /bin/true; a failure at either step leaves its reason in unavailable_. The destructor
 * closes the shell's input, which ends it, and kills it after five seconds.
 */
#include "PrivateNetwork.h"

#include <QTest>

namespace qm::e2e {

PrivateNetwork::PrivateNetwork() {
  // A pair of virtual interfaces: the address sits on a real (if virtual)
  // link, as on a computer of a network, not on loopback.
  const QString setUp = QStringLiteral(
                            "ip link set lo up && ip link add qm0 type veth peer name qm1 && "
                            "ip addr add %1/24 dev qm0 && ip link set qm0 up && ip link set qm1 up && "
                            "echo up && exec cat")
                            .arg(QLatin1String(kAddress));
  holder_.start("/usr/bin/unshare", {"--net", "--", "/bin/sh", "-c", setUp});
  // The shell prints "up" only when every ip command before it succeeded. Its exec then turns the
  // same process into cat, so the id used in prefix() stays right.
  const bool up = holder_.waitForStarted(10000) &&
                  QTest::qWaitFor([&] { return holder_.canReadLine() || holder_.state() != QProcess::Running; },
                                  30000) &&
                  holder_.readLine() == "up\n";
  if (!up) {
    unavailable_ = "no network namespace of our own here: " + QString::fromLocal8Bit(holder_.readAllStandardError());
    return;
  }
  QProcess probe;
  const QStringList enter = prefix();
  probe.start(enter.first(), enter.mid(1) + QStringList{"/bin/true"});
  if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
    unavailable_ = "cannot enter the network namespace: " + QString::fromLocal8Bit(probe.readAllStandardError());
}

PrivateNetwork::~PrivateNetwork() {
  holder_.closeWriteChannel();
  if (!holder_.waitForFinished(5000)) {
    holder_.kill();
    holder_.waitForFinished(5000);
  }
}

QStringList PrivateNetwork::prefix() const {
  return {"/usr/bin/nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(holder_.processId()), "--"};
}

}  // namespace qm::e2e
