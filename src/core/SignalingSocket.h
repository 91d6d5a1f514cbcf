#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QWebSocket;

namespace qm {

// One connection attempt to the signaling service, as SignalingClient sees
// it: a WebSocket that opens once, carries frames both ways, answers pings
// and ends once. The client makes a new one for every attempt and never
// reuses an ended one. Tests put a fake in its place.
class SignalingSocket : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Starts opening the connection; the outcome arrives through the signals.
  virtual void open(const QUrl& url) = 0;
  // Writes one text frame; one given while the connection is still opening
  // is written once it opens. A failure is reported through sendFailed().
  virtual void sendText(const QString& text) = 0;
  // Sends a ping; its answer arrives as pongReceived().
  virtual void ping() = 0;
  // Ends the connection at once: a close frame with `closeCode` goes out if
  // the connection is open, but nothing waits for the other side. No signal
  // is emitted after this call.
  virtual void abort(quint16 closeCode) = 0;

 signals:
  // The bytes of one whole message, text frames as their UTF-8 bytes.
  void messageReceived(const QByteArray& bytes);
  void pongReceived();
  void pingFailed(const QString& description);
  void sendFailed(const QString& description);
  // The connection could not be made or has ended; emitted at most once.
  // `closeCode` is the close code of the connection: the other side's, or
  // the one this side closed with (1009 for an oversized message).
  void closed(const QString& description, int closeCode);
};

using SignalingSocketFactory = std::function<SignalingSocket*()>;

// The real socket, over QWebSocket. Incoming messages and frames over
// `maxIncomingBytes` end the connection (close code 1009).
class QtSignalingSocket final : public SignalingSocket {
  Q_OBJECT
 public:
  explicit QtSignalingSocket(qsizetype maxIncomingBytes, QObject* parent = nullptr);
  ~QtSignalingSocket() override;

  void open(const QUrl& url) override;
  void sendText(const QString& text) override;
  void ping() override;
  void abort(quint16 closeCode) override;

 private:
  void write(const QString& text);
  void reportClosed();

  QWebSocket* socket_;
  bool opened_ = false;
  // Frames given before the connection opened.
  QStringList unsent_;
  bool ended_ = false;
  bool hadError_ = false;
  QString errorText_;
};

}  // namespace qm
