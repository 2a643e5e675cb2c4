/*
 * Uses a QSslSocket as the MQTT byte link. Start begins a plain or TLS connection without
 * blocking. The caller then repeats ConnectStep with a short slice until it returns 0 (connected)
 * or -1 (failed, reason in error_); after that ReadByte and Write serve the MQTT client. The
 * connect deadline runs on clock_ from the moment of Start, and Fail and Close both abort the
 * socket and clear connected_.
 */
#include "fleet/MqttSocket.h"

#include "drivers/Driver.h"

#include <QSslSocket>

#include <algorithm>

ztMqttSocket::ztMqttSocket() : clock_(ztSteadyClock()) {}

ztMqttSocket::ztMqttSocket(ztClock& clock) : clock_(clock) {}

ztMqttSocket::~ztMqttSocket() { Close(); }

bool ztMqttSocket::Start(const QString& host, quint16 port, bool tls, const ztTlsClientSettings& settings,
                         int connectTimeoutMs) {
  // Closing first means a repeated Start never reuses an earlier socket or flag.
  Close();
  error_.clear();
  tls_ = tls;
  host_ = host;
  timeoutMs_ = connectTimeoutMs;
  startMs_ = clock_.NowMs();
  socket_ = std::make_unique<QSslSocket>();
  if (tls) {
    // On these early failures the socket has been made but is aborted, and error_ holds the
    // reason.
    if (!QSslSocket::supportsSsl()) {
      Fail(QStringLiteral("TLS is not available on this system"));
      return false;
    }
    QSslConfiguration config;
    QString why;
    if (!settings.ForQt(config, why)) {
      Fail(why);
      return false;
    }
    socket_->setSslConfiguration(config);
    // The name given is the one the certificate must carry.
    socket_->connectToHostEncrypted(host, port);
  } else {
    socket_->connectToHost(host, port);
  }
  return true;
}

int ztMqttSocket::ConnectStep(int sliceMs) {
  if (!socket_) return -1;
  // Once connected, further calls return at once.
  if (connected_) return 0;
  const qint64 left = timeoutMs_ - (clock_.NowMs() - startMs_);
  if (left <= 0) {
    Fail(QStringLiteral("No connection to %1 within %2 s").arg(host_).arg(timeoutMs_ / 1000.0));
    return -1;
  }
  // Waits at most one slice within the deadline: with a 30000 ms limit, 29950 ms gone and a 100 ms
  // slice, the wait is 50 ms.
  const int wait = int(std::min<qint64>(sliceMs, left));
  // A name lookup finishes through the event loop; waiting for it here
  // would block for as long as the resolver takes.
  switch (socket_->state()) {
    case QAbstractSocket::HostLookupState:
      break;
    case QAbstractSocket::ConnectingState:
      socket_->waitForConnected(wait);
      break;
    case QAbstractSocket::ConnectedState:
      // The TLS handshake runs only after the TCP connection stands.
      if (tls_ && !socket_->isEncrypted()) socket_->waitForEncrypted(wait);
      break;
    default:
      break;
  }
  if (socket_->state() == QAbstractSocket::UnconnectedState) {
    Fail(SocketError());
    return -1;
  }
  // Connected counts only once TCP and, for TLS, the handshake have both finished; otherwise the
  // result is 1, still in progress.
  if (socket_->state() == QAbstractSocket::ConnectedState && (!tls_ || socket_->isEncrypted())) {
    // A PUBLISH goes out as a header and pieces: with Nagle's algorithm the
    // last piece waits for the broker's delayed ACK (40 ms per message).
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connected_ = true;
    return 0;
  }
  return 1;
}

QString ztMqttSocket::SocketError() const {
  QStringList why;
  // Handshake errors, joined by "; ", take the place of the socket's generic message.
  for (const QSslError& e : socket_->sslHandshakeErrors()) why << e.errorString();
  if (!why.isEmpty()) {
    return QStringLiteral("The TLS server %1 is not trusted: %2").arg(host_, why.join(QStringLiteral("; ")));
  }
  return socket_->errorString();
}

void ztMqttSocket::Fail(const QString& why) {
  error_ = why;
  // socket_ is kept, so its state and error text stay readable.
  if (socket_) socket_->abort();
  connected_ = false;
}

bool ztMqttSocket::IsConnected() {
  return socket_ && connected_ && socket_->state() == QAbstractSocket::ConnectedState;
}

int ztMqttSocket::ReadByte(uint8_t& byte) {
  if (!socket_ || !connected_) return -1;
  // Waits up to readTimeoutMs_ only when nothing is buffered. Bytes already received are still
  // returned after the peer closed; -1 comes only when the buffer is empty and the link is down.
  if (socket_->bytesAvailable() <= 0) {
    if (socket_->state() != QAbstractSocket::ConnectedState) return -1;
    if (readTimeoutMs_ > 0) socket_->waitForReadyRead(readTimeoutMs_);
    if (socket_->bytesAvailable() <= 0) return socket_->state() == QAbstractSocket::ConnectedState ? 0 : -1;
  }
  char c = 0;
  if (!socket_->getChar(&c)) return 0;
  byte = uint8_t(c);
  return 1;
}

bool ztMqttSocket::Write(const uint8_t* data, int count) {
  if (!IsConnected()) return false;
  // A partial write counts as a failure.
  if (socket_->write(reinterpret_cast<const char*>(data), count) != count) return false;
  // Flushing hands the bytes to the system without waiting for them to be sent.
  socket_->flush();
  return true;
}

qint64 ztMqttSocket::PendingBytes() const { return socket_ ? socket_->bytesToWrite() : 0; }

void ztMqttSocket::FlushFor(int ms) {
  // Blocks for at most ms, and only while bytes are still queued.
  if (socket_ && socket_->bytesToWrite() > 0) socket_->waitForBytesWritten(ms);
}

void ztMqttSocket::Close() {
  if (!socket_) return;
  if (socket_->state() == QAbstractSocket::ConnectedState) {
    // Lets a last DISCONNECT leave, for a bounded moment only.
    socket_->flush();
    socket_->disconnectFromHost();
    // The wait is at most 20 ms; abort then drops whatever is still unsent.
    if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->waitForDisconnected(20);
  }
  socket_->abort();
  socket_.reset();
  connected_ = false;
}
