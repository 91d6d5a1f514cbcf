/*
 * Checks how a PairedList loads, changes and writes its JSON array in a key store, and what it
 * does when the store cannot be read or its bytes do not decode. Simpler tests use a MemoryStore,
 * whose items and read and write counters are examined directly; others put a KeyVault over a
 * ScriptedKeyStore and wait for its state to change. Helpers build and decode the stored array
 * beside the list, so a result is checked both in the store and through the list's own answers.
 */
#include "core/PairedList.h"

#include "core/KeyVault.h"
#include "core/Log.h"
#include "support/ScriptedKeyStore.h"
#include "support/Wait.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

namespace qm {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in qm itself: in the
// unnamed namespace below it would be ignored. Dates are printed rounded, so two entries that
// differ only in a date's last bits look alike in a failure message.
void PrintTo(const PairedViewer& v, std::ostream* os) {
  *os << "{" << v.id.toStdString() << ", " << v.name.toStdString() << ", " << v.platform.toStdString() << ", "
      << v.pairedAt.seconds << ", "
      << (v.lastConnectedAt ? std::to_string(v.lastConnectedAt->seconds) : "absent") << "}";
}

void PrintTo(const PairedHost& h, std::ostream* os) {
  *os << "{" << h.id.toStdString() << ", " << h.name.toStdString() << ", " << h.pairedAt.seconds << "}";
}

namespace {

const QString kQueued = QStringLiteral("paired list unreadable, keeping a change in memory");
const QString kAccount = QString::fromLatin1(PairedViewer::kAccount);

// Calls with the same arguments give equal entries, so tests build the expected value anew instead
// of keeping the one they passed in. The date's fraction, 0.25, is exact in binary.
PairedViewer viewer(const QString& id, const QString& name = QStringLiteral("Laptop"),
                    std::optional<ReferenceDate> last = std::nullopt) {
  return PairedViewer{id,
                      QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="),
                      name,
                      QStringLiteral("Linux"),
                      ReferenceDate{7.5e8 + 0.25},
                      last};
}

// Dereferences toJson() unchecked, so each entry must be one that can be encoded. One test
// compares these bytes with the stored item, which ties the list to the compact form and to this
// entry order.
QByteArray storedArray(const QList<PairedViewer>& list) {
  QJsonArray array;
  for (const PairedViewer& v : list) array.append(*v.toJson());
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Reads the item map directly, past the list and its cached entries. A missing item and bytes that
// are not a JSON array both give an empty list here, so an empty result alone does not tell them
// apart.
QList<PairedViewer> decodedItem(const MemoryStore& store) {
  QList<PairedViewer> list;
  for (const QJsonValue& value : QJsonDocument::fromJson(store.items.value(kAccount)).array()) {
    list.append(*PairedViewer::fromJson(value.toObject()));
  }
  return list;
}

// Keeps order and duplicates, which the tests on replacing and removing depend on.
QStringList ids(const QList<PairedViewer>& list) {
  QStringList out;
  for (const PairedViewer& v : list) out << v.id;
  return out;
}

TEST(PairedList, MissingItemIsAnEmptyLoadedList) {
  MemoryStore store;
  log::TestSink sink;
  PairedList<PairedViewer> list(store);
  EXPECT_TRUE(list.isLoaded());
  EXPECT_TRUE(list.all().isEmpty());
  // Loading a missing item does not create it; the first change does.
  EXPECT_EQ(store.writes, 0);

  list.upsert(viewer("a"));
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(decodedItem(store), QList{viewer("a")});
  EXPECT_TRUE(sink.entries().empty());
}

TEST(PairedList, UpsertReplacesInPlaceAndRemoveAlwaysWrites) {
  // The stored array holds "a" twice on purpose: lookup and upsert act on the first match, while
  // remove takes out both.
  MemoryStore store(
      {{kAccount, storedArray({viewer("a"), viewer("b"), viewer("a", "Second a"), viewer("c")})}});
  PairedList<PairedViewer> list(store);
  ASSERT_TRUE(list.isLoaded());
  EXPECT_EQ(list.find("a")->name, u"Laptop"_qs);  // the first of two

  // A new lastConnectedAt does not move the entry; only the first "a" changes.
  list.upsert(viewer("a", "Laptop", ReferenceDate{8e8}));
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(decodedItem(store), (QList{viewer("a", "Laptop", ReferenceDate{8e8}), viewer("b"),
                                       viewer("a", "Second a"), viewer("c")}));

  list.upsert(viewer("d"));
  EXPECT_EQ(ids(decodedItem(store)), (QStringList{"a", "b", "a", "c", "d"}));

  list.remove("a");  // both
  EXPECT_EQ(ids(list.all()), (QStringList{"b", "c", "d"}));
  EXPECT_EQ(list.find("a"), std::nullopt);

  const int writes = store.writes;
  const QByteArray before = store.items.value(kAccount);
  list.remove("nobody");
  // Removing an unknown id still writes, with unchanged bytes. That makes four writes in all: two
  // upserts and two removes.
  EXPECT_EQ(store.writes, writes + 1);
  EXPECT_EQ(store.items.value(kAccount), before);
  EXPECT_EQ(store.writes, 4);
}

// A locked store: changes wait in memory, nothing is written, and the first
// successful read replays them in order with a single write.
TEST(PairedList, QueuesChangesWhileTheStoreFailsAndReplaysThemOnce) {
  const QByteArray original = storedArray({viewer("b"), viewer("c")});
  // The reads fail until failNextReads is set to 0 below, so the list is built without seeing the
  // stored "b" and "c".
  MemoryStore store({{kAccount, original}}, 1000);
  log::TestSink sink;
  PairedList<PairedViewer> list(store);
  EXPECT_FALSE(list.isLoaded());
  EXPECT_TRUE(sink.entries().empty());  // a failing store is not logged

  list.upsert(viewer("a"));
  list.remove("b");
  list.remove("a");
  list.upsert(viewer("a", "Again"));
  list.upsert(viewer("c", "Renamed"));
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(store.items.value(kAccount), original);
  // One line for each queued change. The count is taken again at the end, to show that neither
  // reading nor the replay adds more.
  EXPECT_EQ(sink.count(log::Category::Rtc, kQueued), 5);
  // From memory: the queued changes over what was last known (nothing yet).
  EXPECT_EQ(list.all(), (QList{viewer("a", "Again"), viewer("c", "Renamed")}));
  EXPECT_EQ(list.find("a")->name, u"Again"_qs);
  const int readsWhileLocked = store.reads;
  // At least eight: one read as the list is built, five for the changes, and one each for all()
  // and find().
  EXPECT_GE(readsWhileLocked, 8);  // every operation retried the read

  store.failNextReads = 0;
  const QList<PairedViewer> recovered = list.all();
  EXPECT_TRUE(list.isLoaded());
  // Replayed over the stored b, c: adding a gives b, c, a; removing b and then a leaves c; "Again"
  // is appended after c, and "Renamed" replaces c in place. Before the read the same changes ran
  // over nothing, so c was appended after a and the order was the reverse.
  EXPECT_EQ(recovered, (QList{viewer("c", "Renamed"), viewer("a", "Again")}));
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(decodedItem(store), recovered);

  list.all();
  list.find("c");
  // The one extra read is the successful one; the all() and find() just above are answered from
  // memory.
  EXPECT_EQ(store.reads, readsWhileLocked + 1);  // loaded for good
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(sink.count(log::Category::Rtc, kQueued), 5);
}

// Stored bytes that do not decode are never lost: they are copied aside,
// under an item named by them that other bytes never replace, and the list
// starts anew so that what is paired from now on is stored.
TEST(PairedList, UndecodableDataIsKeptAsideAndLaterChangesAreStored) {
  const char* const cases[] = {
      R"([{"id":"a","publicKey":"k","name":"n","platform":"p"}])",                 // no pairedAt
      R"([{"id":"a","publicKey":"k","name":"n","platform":"p","pairedAt":"1"}])",  // pairedAt a string
      R"([{"id":null,"publicKey":"k","name":"n","platform":"p","pairedAt":1}])",   // id null
      R"([{"id":"a","publicKey":"k","name":"n","pairedAt":1}])",                   // no platform
      R"([{"id":"a","publicKey":"k","name":"n","platform":"p","pairedAt":1,"lastConnectedAt":"x"}])",
      R"([{"id":"a","publicKey":"k","name":"n","platform":"p","pairedAt":1},7])",  // one good, one not
      R"({"id":"a"})",
      R"([{"id":"a",)",
      "",
      "\xff\xfe",
  };
  QSet<QString> asides;
  // One bad entry condemns the whole array: in the case with a good entry followed by 7, the good
  // one is not salvaged either, and the list starts empty.
  for (const char* bytes : cases) {
    MemoryStore store({{kAccount, QByteArray(bytes)}});
    log::TestSink sink;
    PairedList<PairedViewer> list(store);
    EXPECT_EQ(list.fault(), PairedListFault::SetAside) << bytes;
    EXPECT_TRUE(list.all().isEmpty()) << bytes;
    list.upsert(viewer("a"));
    list.remove("x");
    EXPECT_EQ(list.all(), QList{viewer("a")}) << bytes;
    // The name comes from the same function the list is expected to use, so this checks where the
    // copy lies, not how the name is formed.
    const QString aside = paired_list_detail::asideAccount(kAccount, bytes);
    asides.insert(aside);
    EXPECT_EQ(store.items.value(aside), QByteArray(bytes)) << bytes;
    EXPECT_EQ(decodedItem(store), QList{viewer("a")}) << bytes;
    EXPECT_FALSE(list.hasUnwritten()) << bytes;
    // The failure is logged once per list, without the data.
    const auto lines = sink.lines(log::Category::Rtc);
    // Compares whole lines, so a message that also carried the stored data would not count.
    // Counting after the changes and reads above shows that they do not repeat it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const QString& l) {
                              return l == QStringLiteral("paired list %1 could not be decoded; its bytes are "
                                                         "kept as %2 and the list starts anew")
                                              .arg(kAccount, aside);
                            }),
              1)
        << bytes;
    // Once the bytes are set aside the list counts as usable, so changes are written instead of
    // being queued as for an unreadable store.
    EXPECT_EQ(sink.count(log::Category::Rtc, kQueued), 0) << bytes;
  }
  EXPECT_EQ(asides.size(), qsizetype(std::size(cases)));  // other bytes, another item
}

// Over a key store that takes its writes later (a locked keyring), the list
// is written over bytes that did not decode only once their copy is stored;
// whatever never reaches the store is said at the end, as is a change made
// while the list could not be read at all.
TEST(PairedList, NothingIsWrittenOverUndecodableBytesBeforeTheirCopyIsStored) {
  struct Case {
    const char* name;
    bool unlock;
    const char* said;  // when the list goes
  };
  const std::vector<Case> cases = {
      {"unlocked", true, nullptr},
      {"stays locked", false,
       "paired list paired.v2.viewers: 1 change was not saved: its unreadable bytes were not kept aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedKeyStore store;
    store.put(kAccount, "not a list");
    const QString aside = paired_list_detail::asideAccount(kAccount, "not a list");
    KeyVault::Options options;
    options.shortPause = options.longPause = 1ms;
    options.lockedPoll = 5ms;
    KeyVault vault(store.lend(), {kAccount}, options);
    // The vault must have read the bytes before the store is locked. Otherwise the list would meet
    // an unread item instead of undecodable bytes, and its fault would not be SetAside.
    ASSERT_TRUE(test::waitUntil([&] { return vault.items().read(kAccount).hasBytes(); }));
    store.setLocked(true);
    log::TestSink sink;
    // Held by pointer so that the list can be destroyed while the vault and the sink live on: what
    // was not saved is logged only as the list goes.
    auto list = std::make_unique<PairedList<PairedViewer>>(vault.items(), &vault);
    // The vault outlives the list, so a change may still be signalled after reset(); the null
    // check covers that.
    QObject::connect(&vault, &KeyStoreStatus::changed, [&] {
      if (list) list->load();
    });
    list->upsert(viewer("a"));
    EXPECT_EQ(list->all(), QList{viewer("a")});
    EXPECT_EQ(list->fault(), PairedListFault::SetAside);
    // The prompt shows that a write has reached the locked store. Until it is answered the old
    // bytes must stay in place and the change must count as unwritten.
    ASSERT_TRUE(test::waitUntil([&] { return store.prompting(); }));
    EXPECT_EQ(store.item(kAccount), "not a list");
    EXPECT_TRUE(list->hasUnwritten());
    store.answerUnlock(c.unlock ? UnlockOutcome::Unlocked : UnlockOutcome::Dismissed);
    if (c.unlock) {
      // The wait ends when the main item is first seen changed, and the copy must already be
      // there, which checks the order of the two writes.
      ASSERT_TRUE(test::waitUntil([&] { return store.item(kAccount) != "not a list"; }));
      EXPECT_EQ(store.item(aside), "not a list");
      EXPECT_EQ(store.item(kAccount), storedArray({viewer("a")}));
      EXPECT_FALSE(list->hasUnwritten());
    } else {
      // Waits for the vault as well as the store, so that the dismissal has been taken in before
      // the item is checked.
      ASSERT_TRUE(test::waitUntil([&] { return !store.prompting() && !vault.prompting(); }));
      EXPECT_EQ(store.item(kAccount), "not a list");
    }
    list.reset();
    if (c.said) EXPECT_EQ(sink.count(log::Category::Rtc, c.said), 1);
  }
}

TEST(PairedList, ChangesToAListTheStoreNeverGaveAreSaidAtTheEnd) {
  test::ScriptedKeyStore store;
  store.setFailing(-5);
  KeyVault::Options options;
  // Few attempts and short pauses bring the vault to Failed quickly; the list is built only then,
  // so it starts out Unavailable.
  options.attempts = 2;
  options.shortPause = options.longPause = 1ms;
  KeyVault vault(store.lend(), {kAccount}, options);
  ASSERT_TRUE(test::waitUntil([&] { return vault.state() == KeyStoreState::Failed; }));
  log::TestSink sink;
  {
    // The inner scope ends the list before the log is counted, since the message is written on
    // destruction. Both upserts are counted in it.
    PairedList<PairedViewer> list(vault.items(), &vault);
    EXPECT_EQ(list.fault(), PairedListFault::Unavailable);
    list.upsert(viewer("a"));
    list.upsert(viewer("b"));
    EXPECT_EQ(ids(list.all()), (QStringList{"a", "b"}));
  }
  EXPECT_EQ(sink.count(log::Category::Rtc,
                       "paired list paired.v2.viewers: 2 changes were not saved: the stored list could not be "
                       "read"),
            1);
}

TEST(PairedList, StoredFormOfAViewer) {
  struct Case {
    const char* what;
    const char* json;
    std::optional<ReferenceDate> last;
  } const cases[] = {
      {"no lastConnectedAt", R"({"id":"a","publicKey":"k","name":"n","platform":"p","pairedAt":0.5})",
       std::nullopt},
      {"null lastConnectedAt",
       R"({"id":"a","publicKey":"k","name":"n","platform":"p","pairedAt":0.5,"lastConnectedAt":null})",
       std::nullopt},
      {"unknown keys ignored, any order",
       R"({"extra":[1,2],"pairedAt":0.5,"platform":"p","name":"n","publicKey":"k","id":"a","lastConnectedAt":-12.75})",
       ReferenceDate{-12.75}},
  };
  for (const Case& c : cases) {
    // Decoding does not ask whether the key is a real one: "k" passes. A missing and a null
    // lastConnectedAt both become nullopt.
    const auto decoded = PairedViewer::fromJson(QJsonDocument::fromJson(c.json).object());
    ASSERT_TRUE(decoded) << c.what;
    EXPECT_EQ(*decoded, (PairedViewer{"a", "k", "n", "p", ReferenceDate{0.5}, c.last})) << c.what;
  }

  // Absent stays absent: no key is written.
  EXPECT_EQ(viewer("a").toJson()->keys(), (QStringList{"id", "name", "pairedAt", "platform", "publicKey"}));
  // A date is stored as a bare JSON number of seconds, not as text.
  EXPECT_EQ(viewer("a", "n", ReferenceDate{1}).toJson()->value("lastConnectedAt"), QJsonValue(1.0));
}

TEST(PairedList, DatesRoundTripAtDoublePrecision) {
  // ReferenceDate counts seconds from the start of 2001 in UTC, which is 978307200000 ms in Unix
  // time.
  EXPECT_EQ(ReferenceDate{0}.toUnixMs(), 978307200000);
  EXPECT_EQ(ReferenceDate::fromUnixMs(978307200000), ReferenceDate{0});
  // This is 721692800.123 s after 2001, which a double cannot hold exactly, so the way back must
  // still land on the same millisecond.
  EXPECT_EQ(ReferenceDate::fromUnixMs(1700000000123).toUnixMs(), 1700000000123);
  EXPECT_EQ(ReferenceDate{0}.toDateTime(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));

  MemoryStore store;
  const double awkward = 7.231234567891234e8;  // every bit of a double matters
  // The neighbouring double differs in the last bit only, so a stored number written with too few
  // digits would come back as another value.
  const PairedViewer entry = viewer("a", "n", ReferenceDate{std::nextafter(awkward, 1e9)});
  // Separate temporary lists make the entry pass through the stored text; one list could answer
  // from memory.
  PairedList<PairedViewer>(store).upsert(entry);
  EXPECT_EQ(PairedList<PairedViewer>(store).all(), QList{entry});
}

// A stored date no clock gives is read as the nearest date a list keeps,
// and its entry stays: its milliseconds overflowed 64 bits.
TEST(PairedList, DatesBeyondTheCalendarAreReadAsItsEndsAndTheEntryStays) {
  // The ends are the last second of year 9999 and the first of year 1. For the upper one,
  // 253402300799 - 978307200 = 252423993599 s, so the case ending in 599 is the last date kept as
  // it is and 600 is the first to be clipped.
  constexpr double earliest = ReferenceDate::kEarliestSeconds, latest = ReferenceDate::kLatestSeconds;
  const struct {
    const char* stored;
    double read;
    qint64 unixMs;
  } cases[] = {
      {"1e300", latest, 253402300799000},
      {"9.223372e15", latest, 253402300799000},  // milliseconds fit in 64 bits, with 2001's offset not
      {"252423993599", latest, 253402300799000},
      {"252423993600", latest, 253402300799000},
      {"-1e300", earliest, -62135596800000},
      {"-63113904001", earliest, -62135596800000},
      {"-12.75", -12.75, 978307187250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    MemoryStore store;
    const QByteArray date(c.stored);
    store.items.insert(kAccount, R"([{"id":"a","publicKey":"k","name":"n","platform":"p","pairedAt":)" +
                                     date + R"(,"lastConnectedAt":)" + date + "}]");
    store.items.insert("paired.v2.hosts",
                       R"([{"id":"h","publicKey":"k","name":"n","pairedAt":)" + date + "}]");
    const QList<PairedViewer> viewers = PairedList<PairedViewer>(store).all();
    const QList<PairedHost> hosts = PairedList<PairedHost>(store).all();
    // A clipped date must not cost the entry; the asserts also guard the indexing below.
    ASSERT_EQ(viewers.size(), 1);
    ASSERT_EQ(hosts.size(), 1);
    ASSERT_TRUE(viewers[0].lastConnectedAt);
    for (const ReferenceDate& read : {viewers[0].pairedAt, *viewers[0].lastConnectedAt, hosts[0].pairedAt}) {
      EXPECT_EQ(read.seconds, c.read);
      EXPECT_EQ(read.toUnixMs(), c.unixMs);
    }
  }
}

TEST(PairedList, AnEntryThatCannotBeEncodedWritesNothing) {
  MemoryStore store;
  PairedList<PairedViewer> list(store);
  list.upsert(viewer("a"));
  ASSERT_EQ(store.writes, 1);
  const QByteArray before = store.items.value(kAccount);
  PairedViewer broken = viewer("b");
  // JSON has no form for NaN, so the whole array stays unwritten and the store keeps its last good
  // bytes, with "a" alone.
  broken.pairedAt = ReferenceDate{std::numeric_limits<double>::quiet_NaN()};
  list.upsert(broken);
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(store.items.value(kAccount), before);
  // Compared by id, because NaN is not equal even to itself.
  EXPECT_EQ(ids(list.all()), (QStringList{"a", "b"}));  // kept in memory
}

TEST(PairedList, UpsertClipsReceivedNamesAndPlatforms) {
  MemoryStore store;
  PairedList<PairedViewer> viewers(store);
  PairedViewer v = viewer("a", QString(70, u'n'));
  // The emoji takes two UTF-16 units, numbers 64 and 65. Cutting at 64 would leave half of the
  // pair, so the whole character goes and 63 units remain.
  v.platform = QString(63, u'p') + u"\U0001F600"_qs;
  viewers.upsert(v);
  EXPECT_EQ(viewers.find("a")->name, QString(64, u'n'));
  EXPECT_EQ(viewers.find("a")->platform, QString(63, u'p'));

  PairedList<PairedHost> hosts(store);
  EXPECT_EQ(hosts.account(), u"paired.v2.hosts"_qs);
  hosts.upsert(PairedHost{"h", "k", QString(65, u'x'), ReferenceDate{3.5}});
  // A fresh list reads the name back, which shows that the clipped form is what was stored.
  EXPECT_EQ(PairedList<PairedHost>(store).all(),
            (QList{PairedHost{"h", "k", QString(64, u'x'), ReferenceDate{3.5}}}));
  EXPECT_EQ(QJsonDocument::fromJson(store.items.value("paired.v2.hosts")).array().at(0).toObject().keys(),
            (QStringList{"id", "name", "pairedAt", "publicKey"}));
}

TEST(PairedList, HostEntriesRefuseWrongTypes) {
  const char* const cases[] = {
      R"({"id":"h","publicKey":"k","name":"n"})",
      R"({"id":"h","publicKey":"k","name":5,"pairedAt":1})",
      R"({"id":"h","publicKey":true,"name":"n","pairedAt":1})",
  };
  for (const char* json : cases) {
    EXPECT_EQ(PairedHost::fromJson(QJsonDocument::fromJson(json).object()), std::nullopt) << json;
  }
  // The same fields with the right types decode, so each refusal above comes from its one missing
  // or mistyped field.
  EXPECT_TRUE(PairedHost::fromJson(
      QJsonDocument::fromJson(R"({"id":"h","publicKey":"k","name":"n","pairedAt":1})").object()));
}

}  // namespace
}  // namespace qm
