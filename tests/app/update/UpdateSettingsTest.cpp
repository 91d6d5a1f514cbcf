/*
 * Feeds a table of settings through UpdateSource::read() and checks whether updates are on, what
 * problem is reported and which key is used. A missing or empty feed turns updates off without a
 * problem, while an unusable address or key turns them off with one. Plain http passes only for
 * the loopback cases.
 */
#include "app/update/UpdateSettings.h"

#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/Settings.h"
#include "support/QtPrinters.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm::app {
namespace {

TEST(UpdateSource, TheSettingsNameTheFeedAndTheKeyAndAnUnusableOneTurnsUpdatesOff) {
  const QString otherKey = base64::encode(*crypto::ed25519PublicKey(*crypto::ed25519NewPrivateKey()));
  struct Case {
    const char* what;
    // An unset optional leaves the setting unwritten, which is a different case from writing an
    // empty string.
    std::optional<QString> feed;
    std::optional<QString> key;
    bool enabled;
    QString problem;  // a part of it; "" = none
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, false, ""},
      {"an empty feed", "", std::nullopt, false, ""},
      {"an https feed", "https://updates.example.org/feed.json", std::nullopt, true, ""},
      {"plain http to a loopback address", "http://127.0.0.1:8080/feed.json", std::nullopt, true, ""},
      {"plain http to localhost", "http://localhost/feed.json", std::nullopt, true, ""},
      {"plain http elsewhere", "http://updates.example.org/feed.json", std::nullopt, false,
       "only fetched over HTTPS"},
      {"another scheme", "ftp://updates.example.org/feed.json", std::nullopt, false,
       "only fetched over HTTPS"},
      {"no address at all", "feed.json", std::nullopt, false, "not valid"},
      {"a key of our own", "https://updates.example.org/feed.json", otherKey, true, ""},
      {"a key that is no key", "https://updates.example.org/feed.json", "c2hvcnQ=", false, "not a valid key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    Settings settings(dir.filePath("settings.conf"));
    if (c.feed) settings.setString(UpdateSource::kFeedKey, *c.feed);
    if (c.key) settings.setString(UpdateSource::kPublicKeyKey, *c.key);
    const UpdateSource source = UpdateSource::read(settings);
    EXPECT_EQ(source.enabled(), c.enabled);
    // Every text contains the empty string, so a case without a problem needs an exact comparison;
    // contains() would accept any message.
    if (c.problem.isEmpty()) {
      EXPECT_EQ(source.problem, "");
    } else {
      EXPECT_TRUE(source.problem.contains(c.problem)) << source.problem.toStdString();
    }
    // Without a key setting the built-in key must be in use, and with one, that key instead. A
    // source that is off has no key worth comparing.
    if (source.enabled()) {
      EXPECT_EQ(base64::encode(source.publicKey), c.key.value_or(UpdateSource::kBuiltInPublicKey));
    }
  }
}

}  // namespace
}  // namespace qm::app
