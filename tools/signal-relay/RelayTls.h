#pragma once

#include <QDateTime>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <variant>

namespace qm {

// What the relay needs to speak TLS: its certificate (with any intermediate
// certificates after it) and the private key, both PEM files, checked when
// the relay starts so that a bad pair is refused there and then instead of
// failing every handshake later.
struct RelayTls {
  QSslConfiguration configuration;
  // The names and addresses the certificate is for, as devices must write the
  // relay's host in their signaling address.
  QStringList names;
  QDateTime expires;

  // The pair, or what is wrong with it: a file that cannot be read, no
  // certificate, a key that is not an unencrypted RSA or EC key in PEM, a
  // key that does not belong to the certificate, a certificate not valid now.
  static std::variant<RelayTls, QString> load(const QString& certificateFile, const QString& keyFile);
};

}  // namespace qm
