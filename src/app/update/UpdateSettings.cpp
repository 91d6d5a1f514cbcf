/*
 * Builds an UpdateSource from the settings and puts the reason into `problem` when one of them
 * cannot be used, which turns updates off.
 */
#include "app/update/UpdateSettings.h"

#include "app/update/UpdateFeed.h"
#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/Settings.h"

#include <QCoreApplication>

namespace qm::app {

UpdateSource UpdateSource::read(const Settings& settings) {
  UpdateSource source;
  const QString keyText = settings.stringValue(QString::fromLatin1(kPublicKeyKey))
                              .value_or(QString::fromLatin1(kBuiltInPublicKey));
  const auto key = base64::decode(keyText.trimmed());
  // An absent key falls back to the built-in one, but a key that is set and wrong does not.
  if (!key || key->size() != crypto::kEd25519KeySize) {
    source.problem = QCoreApplication::translate("Updater", "The update key setting is not a valid key.");
  } else {
    source.publicKey = *key;
  }
  const QString feedText = settings.stringValue(QString::fromLatin1(kFeedKey)).value_or(QString()).trimmed();
  if (feedText.isEmpty()) return source;
  source.feed = QUrl(feedText, QUrl::StrictMode);
  // Of two problems, the key's is kept.
  if (source.problem.isEmpty()) source.problem = feed::checkAddress(source.feed);
  return source;
}

}  // namespace qm::app
