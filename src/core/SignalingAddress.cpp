/*
 * Picks one signaling address in the order environment, setting, built-in, and validates only the
 * one picked. The first source that holds something decides the outcome: a bad address there comes
 * back as a problem text with an empty url, and the later sources are not tried.
 */
#include "core/SignalingAddress.h"

#include "core/Settings.h"
#include "core/SignalingClient.h"

namespace qm {

namespace {

SignalingAddress parsed(const QString& text, SignalingAddress::Source source, const QString& where) {
  SignalingAddress address;
  address.source = source;
  auto result = SignalingClient::parseURL(text);
  if (auto* url = std::get_if<QUrl>(&result))
    address.url = *url;
  else
    address.problem = where + QStringLiteral(" is not valid: ") + std::get<QString>(result);
  return address;
}

}  // namespace

SignalingAddress SignalingAddress::resolve(const Settings& settings, const QString& environment) {
  if (!environment.isEmpty())
    return parsed(environment, Source::Environment, QString::fromLatin1(kEnvironment));

  const QString key = QString::fromLatin1(kSettingKey);
  const QString where = QStringLiteral("The setting %1 in %2").arg(key, settings.fileName());
  // A blank text enters this branch without returning and so skips the contains() test below,
  // falling through to the built-in address. A list is not a text, so it reaches that test and
  // becomes a problem.
  if (const auto text = settings.stringValue(key)) {
    if (!text->trimmed().isEmpty()) return parsed(text->trimmed(), Source::Setting, where);
  } else if (settings.contains(key)) {
    // Something the file holds that is not a text (such as a list).
    SignalingAddress address;
    address.source = Source::Setting;
    address.problem = where + QStringLiteral(" is not valid: it is not a single address");
    return address;
  }
  return parsed(QString::fromLatin1(SignalingClient::kDefaultURL), Source::BuiltIn,
                QStringLiteral("The built-in signaling address"));
}

SignalingAddress SignalingAddress::resolve(const Settings& settings) {
  return resolve(settings, qEnvironmentVariable(kEnvironment));
}

}  // namespace qm
