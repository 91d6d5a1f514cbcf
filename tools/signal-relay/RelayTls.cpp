/*
 * Turns a PEM certificate chain and private key into a TLS configuration for the relay. load()
 * goes through its checks in order and returns the first failure as text. OpenSSL parses the key
 * and matches it with the certificate; Qt then builds its own key from the same bytes for the
 * configuration.
 */
#include "RelayTls.h"

#include "core/Deleter.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace qm {

namespace {

using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;

// An encrypted key would otherwise make OpenSSL ask on the terminal.
int noPassphrase(char*, int, int, void*) {
  // A length of zero means an empty passphrase, so a key encrypted with a real one fails to
  // decrypt instead of waiting for input.
  return 0;
}

// The type held tells the outcome: bytes when read, text when not. An empty file counts as read
// and is refused later, when parsed.
std::variant<QByteArray, QString> readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
  return file.readAll();
}

}  // namespace

std::variant<RelayTls, QString> RelayTls::load(const QString& certificateFile, const QString& keyFile) {
  const auto certificateText = readFile(certificateFile);
  if (auto* error = std::get_if<QString>(&certificateText)) return *error;
  const auto keyText = readFile(keyFile);
  if (auto* error = std::get_if<QString>(&keyText)) return *error;

  const QList<QSslCertificate> chain = QSslCertificate::fromData(std::get<QByteArray>(certificateText), QSsl::Pem);
  if (chain.isEmpty() || chain.first().isNull())
    return QStringLiteral("%1 holds no certificate in PEM form").arg(certificateFile);
  // The relay's own certificate must come first in the file: the key match, dates and names below
  // are taken from it alone.
  const QSslCertificate& leaf = chain.first();

  const QByteArray& pem = std::get<QByteArray>(keyText);
  // The BIO reads from pem's memory without copying it, so pem must outlive it.
  Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key)
    return QStringLiteral("%1 holds no private key in PEM form, or an encrypted one; give it unencrypted")
        .arg(keyFile);
  // QSslKey must be told the algorithm, and a PEM header of "PRIVATE KEY" does not name it, so it
  // is taken from the key OpenSSL parsed.
  QSsl::KeyAlgorithm algorithm;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      algorithm = QSsl::Rsa;
      break;
    case EVP_PKEY_EC:
      algorithm = QSsl::Ec;
      break;
    default:
      return QStringLiteral("%1: the key must be an RSA or EC key").arg(keyFile);
  }

  const QByteArray der = leaf.toDer();
  // d2i_X509() moves the pointer it is given past what it read, hence a variable of its own.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  Certificate x509(d2i_X509(nullptr, &bytes, long(der.size())));
  // Compares the certificate's public key with that of the private key; 1 alone means they match.
  if (!x509 || X509_check_private_key(x509.get(), key.get()) != 1)
    return QStringLiteral("the key in %1 does not belong to the certificate in %2").arg(keyFile, certificateFile);

  const QDateTime now = QDateTime::currentDateTimeUtc();
  if (leaf.effectiveDate() > now)
    return QStringLiteral("the certificate in %1 is not valid before %2")
        .arg(certificateFile, leaf.effectiveDate().toString(Qt::ISODate));
  if (leaf.expiryDate() < now)
    return QStringLiteral("the certificate in %1 expired on %2")
        .arg(certificateFile, leaf.expiryDate().toString(Qt::ISODate));

  const QSslKey sslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
  if (sslKey.isNull()) return QStringLiteral("%1: the key cannot be used for TLS").arg(keyFile);

  RelayTls tls;
  tls.configuration = QSslConfiguration::defaultConfiguration();
  tls.configuration.setLocalCertificateChain(chain);
  tls.configuration.setPrivateKey(sslKey);
  // Clients are not asked for a certificate.
  tls.configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  tls.configuration.setProtocol(QSsl::TlsV1_2OrLater);
  const auto alternatives = leaf.subjectAlternativeNames();
  for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
    if (it.key() == QSsl::DnsEntry || it.key() == QSsl::IpAddressEntry) tls.names << it.value();
  // The common name is used only when the certificate lists no DNS name or IP address.
  if (tls.names.isEmpty()) tls.names = leaf.subjectInfo(QSslCertificate::CommonName);
  tls.expires = leaf.expiryDate();
  return tls;
}

}  // namespace qm
