#pragma once
#include <QByteArray>
#include <QString>

#include <memory>

class ztClock;
class ztDriverConnector;
class ztDriverTCP;

// The tunnel server dialog's connection test, in steps so the window keeps
// turning: a secure-tunnel login (command 17, logger "n/a") with the access
// token, then the server's "ACK" within 4 s. The token leaves only as the
// answer to the server's challenge. No widgets.
class ztTunnelServerTest {
 public:
  enum class State { Idle, Connecting, WaitingAck, Acknowledged, Failed };

  ztTunnelServerTest();
  explicit ztTunnelServerTest(ztClock& clock);
  ~ztTunnelServerTest();
  ztTunnelServerTest(const ztTunnelServerTest&) = delete;
  ztTunnelServerTest& operator=(const ztTunnelServerTest&) = delete;

  void Start(const QByteArray& host, int port, const QByteArray& token, qint64 limitMs = 4000);
  // One step; the state afterwards. Never waits.
  State Step();
  // Ends a test in progress (an open still running is left to its worker).
  void Stop();

  State GetState() const { return state_; }
  bool Running() const { return state_ == State::Connecting || state_ == State::WaitingAck; }
  // After a failure: "Could not establish a TCP connection!\r\n\n" and the
  // server's last line, or what happened when the server said nothing after
  // the login, or the link's own reason.
  QString Message() const { return message_; }

 private:
  // quiet: what happened after the login when the server sent no line.
  void Fail(const QString& quiet);

  ztClock& clock_;
  std::unique_ptr<ztDriverTCP> driver_;
  std::unique_ptr<ztDriverConnector> connector_;
  State state_ = State::Idle;
  qint64 limitMs_ = 4000;
  qint64 waitStart_ = 0;
  QString message_;
};
