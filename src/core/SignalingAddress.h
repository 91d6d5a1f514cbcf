#pragma once

#include <QString>
#include <QUrl>

namespace qm {

class Settings;

// The signaling service both roles sign in at, and where that choice came
// from. QUILLOMERE_SIGNALING_URL overrides for one run and is never stored;
// the setting "signalingURL" keeps the address for every start (at login,
// from the applications menu, after a relaunch); without either, the
// built-in service. Whichever is chosen must pass SignalingClient::parseURL:
// a chosen address that does not is a problem, never a reason to fall back
// to another service.
struct SignalingAddress {
  enum class Source { Environment, Setting, BuiltIn };

  QUrl url;  // empty when there is a problem
  Source source = Source::BuiltIn;
  // What is wrong with the chosen address, a sentence that names where it
  // came from ("The setting signalingURL in <file> is not valid: ..."); empty
  // when the address can be used.
  QString problem;

  static constexpr const char* kSettingKey = "signalingURL";
  static constexpr const char* kEnvironment = "QUILLOMERE_SIGNALING_URL";

  // `environment` is the variable's value; empty counts as not set. An
  // empty or blank setting counts as absent.
  static SignalingAddress resolve(const Settings& settings, const QString& environment);
  // The same with this process's environment.
  static SignalingAddress resolve(const Settings& settings);

  bool usable() const { return problem.isEmpty(); }
};

}  // namespace qm
