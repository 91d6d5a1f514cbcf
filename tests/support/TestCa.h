#pragma once

// A certificate authority of a test's own and a relay certificate it signed,
// made with the openssl program in a temporary folder, and the ways a test
// makes programs trust that authority as they would trust any other: the
// system's CA store as one process sees it, or Qt's default configuration in
// the test's own process. Nothing here touches the machine's own store.

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

namespace qm::test {

class TestCa {
 public:
  // The authority, and a certificate for the relay naming `names` (host
  // names and IP addresses), valid for `days` from now (negative: expired).
  explicit TestCa(const QStringList& names = {"localhost", "127.0.0.1"}, int days = 2) {
    QDir().mkpath(storeDir());
    QStringList alternatives;
    for (const QString& n : names) alternatives << (QHostAddress().setAddress(n) ? "IP:" : "DNS:") + n;
    ok_ = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", path("ca.key"), "-out", caFile(), "-days", "2", "-subj", "/CN=Quillomere test CA"}) &&
          openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   keyFile(), "-out", path("relay.csr"), "-subj", "/CN=" + names.value(0)}) &&
          write(path("relay.ext"), "subjectAltName=" + alternatives.join(',').toUtf8() + "\n") &&
          openssl({"x509", "-req", "-in", path("relay.csr"), "-CA", caFile(), "-CAkey", path("ca.key"),
                   "-CAcreateserial", "-out", certificateFile(), "-days", QString::number(days), "-extfile",
                   path("relay.ext")}) &&
          QFile::copy(caFile(), storeDir() + "/ca.pem") && openssl({"rehash", storeDir()});
  }

  bool ok() const { return ok_; }
  // What openssl said when something failed.
  const QString& error() const { return error_; }

  QString caFile() const { return path("ca.pem"); }
  QString certificateFile() const { return path("relay.pem"); }
  QString keyFile() const { return path("relay.key"); }
  // A folder laid out as /etc/ssl/certs is, holding the authority alone.
  QString storeDir() const { return path("store"); }

  // `command` with the system's CA store replaced, for it and what it
  // starts, by storeDir(): a mount namespace of its own binds the folder over
  // /etc/ssl/certs (Qt reads the store there and nowhere an environment
  // variable could point). A user namespace gives any user that mount
  // namespace; a nested one gives the command back the test's own user, so
  // that the desktop's services know it.
  QStringList trusting(const QStringList& command) const {
    return QStringList{"/usr/bin/unshare",
                       "-rm",
                       "--",
                       "/bin/sh",
                       "-c",
                       "store=$0 user=$1 group=$2; shift 2; mount --bind \"$store\" /etc/ssl/certs && "
                       "exec /usr/bin/unshare -U --map-user=\"$user\" --map-group=\"$group\" -- \"$@\"",
                       storeDir(),
                       QString::number(getuid()),
                       QString::number(getgid())} +
           command;
  }
  // Why trusting() cannot work here; empty when it can.
  QString cannotTrustHere() const {
    const QStringList command = trusting({"/bin/true"});
    QProcess probe;
    probe.start(command.first(), command.mid(1));
    if (probe.waitForFinished(20000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0)
      return {};
    return "no mount namespace of our own here: " + QString::fromLocal8Bit(probe.readAllStandardError());
  }

  // Qt's default configuration in this process trusts the authority too,
  // until the object goes.
  class TrustedInProcess {
   public:
    explicit TrustedInProcess(const TestCa& ca) : before_(QSslConfiguration::defaultConfiguration()) {
      QSslConfiguration c = before_;
      c.addCaCertificates(ca.caFile());
      QSslConfiguration::setDefaultConfiguration(c);
    }
    ~TrustedInProcess() { QSslConfiguration::setDefaultConfiguration(before_); }

   private:
    QSslConfiguration before_;
  };

 private:
  QString path(const QString& name) const { return dir_.filePath(name); }
  static bool write(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  }
  bool openssl(const QStringList& args) {
    QProcess p;
    p.start("openssl", args);
    if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return true;
    error_ = "openssl " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAllStandardError());
    return false;
  }

  QTemporaryDir dir_;
  bool ok_ = false;
  QString error_;
};

}  // namespace qm::test
