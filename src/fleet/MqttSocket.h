#pragma once
#include "fleet/MqttClient.h"
#include "fleet/TlsClientSettings.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QSslSocket;
class ztClock;

// The MQTT client's link to a broker: plain TCP or TLS from the first byte,
// on a Qt socket. Connecting is stepped so that the window keeps painting:
// Start begins, ConnectStep advances for at most a few milliseconds and gives
// up after the connect time-out, however long the system would keep trying.
class ztMqttSocket : public ztMqttConnection {
 public:
  static constexpr int kDefaultConnectTimeoutMs = 10000;

  ztMqttSocket();
  explicit ztMqttSocket(ztClock& clock);
  ~ztMqttSocket() override;

  // Begins connecting; with tls the server is verified by settings, host
  // name included. False at once (ErrorText) when the settings do not load.
  bool Start(const QString& host, quint16 port, bool tls, const ztTlsClientSettings& settings = {},
             int connectTimeoutMs = kDefaultConnectTimeoutMs);
  // 1 still connecting, 0 connected (and verified), -1 failed (ErrorText).
  // Waits at most sliceMs.
  int ConnectStep(int sliceMs = 10);
  // How long ReadByte waits for a byte when none is buffered (the client's
  // users set 1 ms).
  void SetReadTimeout(int ms) { readTimeoutMs_ = ms; }
  // Bytes accepted by Write and not yet handed to the system.
  qint64 PendingBytes() const;
  // Waits at most ms for pending bytes to leave.
  void FlushFor(int ms);
  void Close();
  QString ErrorText() const { return error_; }

  bool IsConnected() override;
  int ReadByte(uint8_t& byte) override;
  bool Write(const uint8_t* data, int count) override;

 private:
  void Fail(const QString& why);
  QString SocketError() const;

  ztClock& clock_;
  std::unique_ptr<QSslSocket> socket_;
  bool tls_ = false;
  bool connected_ = false;
  qint64 startMs_ = 0;
  int timeoutMs_ = kDefaultConnectTimeoutMs;
  int readTimeoutMs_ = 1;
  QString host_;
  QString error_;
};
