// The Secret Service store against a scripted service on a private session
// bus (support/ScriptedSecretService.py), which answers as a real service
// sometimes does: errors where gnome-keyring has answers.
#include "core/Log.h"
#include "platform/secret/SecretServiceStore.h"
#include "support/QtPrinters.h"
#include "support/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <optional>

namespace qm {
namespace {

const QString kService = "org.example.App";
const QString kHost = "identity.v2.host";
// About what the store answers, not its time limit: Python starting up on a
// loaded machine is slow.
constexpr std::chrono::milliseconds kPatient{15000};

bool running() {
  return SecretServiceStore::isRunning(kPatient) == SecretServiceStore::Presence::Running;
}

// The scripted service, started with the template's parameters, owning its
// name for as long as this lives.
class ScriptedService {
 public:
  explicit ScriptedService(const QJsonObject& parameters) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start("/usr/bin/python3",
                   {"-m", "dbusmock", "--session", "-t", QM_SCRIPTED_SECRET_SERVICE, "-p",
                    QString::fromUtf8(QJsonDocument(parameters).toJson(QJsonDocument::Compact))});
    started_ = process_.waitForStarted(10000) && test::waitUntil([] { return running(); }, 30000);
  }
  ~ScriptedService() {
    process_.kill();
    process_.waitForFinished(10000);
    test::waitUntil([] { return !running(); }, 30000);
  }
  bool started() const { return started_; }

 private:
  QProcess process_;
  bool started_ = false;
};

// No item found: only a collection for new items that is known to be open
// makes the absence certain. Whatever the service would not tell is a
// failure to try again, never "none" (a caller would make a new key).
TEST(SecretServiceStore, NoItemIsNoneOnlyWhereTheCollectionForNewItemsIsKnownToBeOpen) {
  struct Case {
    const char* what;
    QJsonObject parameters;
    std::optional<qint32> status;  // none: the read answers none
  };
  const Case cases[] = {
      {"an open collection", {{"locked", false}}, std::nullopt},
      {"a locked collection", {{"locked", true}}, keystore::kInteractionNotAllowed},
      {"no keyring yet", {{"alias", "/"}}, keystore::kNoKeyring},
      {"ReadAlias answers an error", {{"alias", "error"}}, keystore::kNotAvailable},
      {"the Locked property cannot be read", {{"locked", "error"}}, keystore::kNotAvailable},
      {"the Locked property is no boolean", {{"locked", "no"}}, keystore::kNotAvailable},
      {"the collection named is not there",
       {{"alias", "/org/freedesktop/secrets/collection/gone"}},
       keystore::kNotAvailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedService service(c.parameters);
    ASSERT_TRUE(service.started());
    SecretServiceStore store(kService, kPatient);
    const SecretRead r = store.read(kHost);
    if (!c.status) {
      EXPECT_TRUE(r.isNone());
      continue;
    }
    ASSERT_TRUE(r.isFailure());
    EXPECT_EQ(r.error().status, *c.status);
    EXPECT_EQ(store.read(kHost).error().status, *c.status);  // and again: nothing was cached
  }
}

// A prompt that ends without opening anything says in the log how it ended:
// dismissed, or answered with a result that opens nothing (named by its
// type, and by its value only where that is object paths).
TEST(SecretServiceStore, APromptThatOpensNothingSaysHowItEnded) {
  const QString collection = "/org/freedesktop/secrets/collection/login";
  const QString notUnlocked = "key store: the keyring was not unlocked: ";
  struct Case {
    const char* what;
    QJsonObject prompt;
    UnlockOutcome outcome;
    std::vector<QString> lines;
  };
  const Case cases[] = {
      {"dismissed",
       {{"dismissed", true}},
       UnlockOutcome::Dismissed,
       {notUnlocked + "the keyring's prompt was dismissed"}},
      {"answered with no object",
       {{"result", QJsonArray{}}},
       UnlockOutcome::Dismissed,
       {notUnlocked + "the keyring's prompt was answered, but nothing was opened (result of type ao: [])"}},
      {"answered with a string",
       {{"result", "opened"}},
       UnlockOutcome::Dismissed,
       {notUnlocked + "the keyring's prompt was answered, but nothing was opened (result of type s)"}},
      {"answered with the collection", {{"result", QJsonArray{collection}}}, UnlockOutcome::Unlocked, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedService service({{"locked", true}, {"prompt", c.prompt}});
    ASSERT_TRUE(service.started());
    SecretServiceStore store(kService, kPatient);
    log::TestSink logs;
    EXPECT_EQ(store.unlock(), c.outcome);
    EXPECT_EQ(logs.lines(log::Category::Rtc), c.lines);
  }
}

// An unlocked item whose secret comes in a form this session cannot decode
// (libsecret then gives no value and no error) is read again over a new
// session, not taken for a locked one: the session would stay as it is, and
// the item would read as locked for as long as the program runs.
TEST(SecretServiceStore, ASecretThisSessionCannotDecodeIsReadOverANewSession) {
  ScriptedService service({{"item", QJsonObject{{"secret", "key"}, {"badSessionFirst", true}}}});
  ASSERT_TRUE(service.started());
  SecretServiceStore store(kService, kPatient);
  const SecretRead r = store.read(kHost);
  EXPECT_EQ(r.data(), "key") << (r.isFailure() ? r.error().status : 0);
}

}  // namespace
}  // namespace qm
