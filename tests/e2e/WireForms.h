#pragma once

// The viewer's data-channel messages in their wire form, as the end-to-end
// tests and benchmarks hand them to a viewer agent ({"cmd":"send"}).

#include <QJsonObject>
#include <QString>

namespace qm::e2e::wire {

inline QJsonObject input(const QJsonObject& event) {
  return {{"input", QJsonObject{{"_0", event}}}};
}
inline QJsonObject moveTo(double x, double y) {
  return input({{"moveTo", QJsonObject{{"x", x}, {"y", y}}}});
}
inline QJsonObject button(const char* button, bool down, double x, double y) {
  return input({{"button", QJsonObject{{"_0", button}, {"down", down}, {"x", x}, {"y", y}}}});
}
inline QJsonObject key(int code, bool down) {
  return input({{"key", QJsonObject{{"code", code}, {"down", down}}}});
}
inline QJsonObject text(const QString& text) {
  return input({{"text", QJsonObject{{"_0", text}}}});
}
inline QJsonObject clipboard(const QString& text) {
  return {{"clipboard", QJsonObject{{"_0", text}}}};
}
inline QJsonObject requestClipboard() {
  return {{"requestClipboard", QJsonObject{}}};
}
inline QJsonObject viewport(int width, int height) {
  return {{"viewport", QJsonObject{{"pixelWidth", width}, {"pixelHeight", height}}}};
}

}  // namespace qm::e2e::wire
