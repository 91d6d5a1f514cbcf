#pragma once

// The keyrings (collections) of the test's Secret Service, handled as the
// user and other programs handle them: another keyring made and made the
// default, items stored into a keyring of one's choice. Over the bus, with a
// plain session (the private test bus carries the secrets); gnome-keyring's.

#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace qm::test {

inline QDBusInterface secretService() {
  return QDBusInterface("org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service");
}

// A secret as the service takes it over a plain session; none when no
// session opens.
inline std::optional<QDBusArgument> plainSecret(const QByteArray& bytes, const QString& contentType) {
  QDBusInterface secrets = secretService();
  const QDBusMessage session =
      secrets.call("OpenSession", "plain", QVariant::fromValue(QDBusVariant(QString())));
  if (session.type() == QDBusMessage::ErrorMessage) return std::nullopt;
  QDBusArgument secret;
  secret.beginStructure();
  secret << session.arguments().value(1).value<QDBusObjectPath>() << QByteArray() << bytes << contentType;
  secret.endStructure();
  return secret;
}

// The path of the collection that new items go to; "" when none.
inline QString defaultKeyring() {
  const QDBusReply<QDBusObjectPath> collection = secretService().call("ReadAlias", "default");
  return collection.isValid() ? collection.value().path() : QString();
}

// A new keyring with this password, made without a prompt (as the desktop's
// keyring program makes one); its path, or "".
inline QString makeKeyring(const QString& label, const QString& password) {
  const std::optional<QDBusArgument> master = plainSecret(password.toUtf8(), "text/plain");
  if (!master) return {};
  QDBusInterface internal("org.freedesktop.secrets", "/org/freedesktop/secrets",
                          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface");
  const QVariantMap properties{{"org.freedesktop.Secret.Collection.Label", label}};
  const QDBusReply<QDBusObjectPath> made =
      internal.call("CreateWithMasterPassword", properties, QVariant::fromValue(*master));
  return made.isValid() ? made.value().path() : QString();
}

// Makes the collection at `path` the one new items go to; "" or what went wrong.
inline QString makeDefaultKeyring(const QString& path) {
  const QDBusMessage reply =
      secretService().call("SetAlias", "default", QVariant::fromValue(QDBusObjectPath(path)));
  return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
}

// Stores an item with these attributes in the collection at `path`,
// replacing one with the same attributes there; the item's path, or "".
inline QString storeInKeyring(const QString& path, const QMap<QString, QString>& attributes,
                              const QByteArray& bytes) {
  qDBusRegisterMetaType<QMap<QString, QString>>();
  const std::optional<QDBusArgument> secret = plainSecret(bytes, "application/octet-stream");
  if (!secret) return {};
  QDBusInterface collection("org.freedesktop.secrets", path, "org.freedesktop.Secret.Collection");
  const QVariantMap properties{{"org.freedesktop.Secret.Item.Label", "test item"},
                               {"org.freedesktop.Secret.Item.Attributes", QVariant::fromValue(attributes)}};
  const QDBusMessage reply = collection.call("CreateItem", properties, QVariant::fromValue(*secret), true);
  if (reply.type() == QDBusMessage::ErrorMessage) return {};
  return reply.arguments().value(0).value<QDBusObjectPath>().path();
}

// Every item with these attributes, unlocked and locked.
inline QStringList itemsInKeyrings(const QMap<QString, QString>& attributes) {
  qDBusRegisterMetaType<QMap<QString, QString>>();
  const QDBusMessage reply = secretService().call("SearchItems", QVariant::fromValue(attributes));
  QStringList paths;
  for (const QVariant& list : reply.arguments())
    for (const QDBusObjectPath& p : qdbus_cast<QList<QDBusObjectPath>>(list)) paths.append(p.path());
  paths.sort();
  return paths;
}

// When the item at `path` last changed, in seconds since the epoch; 0 when
// it cannot be told.
inline quint64 itemModified(const QString& path) {
  QDBusInterface item("org.freedesktop.secrets", path, "org.freedesktop.Secret.Item");
  return item.property("Modified").toULongLong();
}

}  // namespace qm::test
