#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class ztClock;

// Leaves a scheduled-connection request on the logger's data collector
// server by the kind's transport, one short step at a time, so the window's
// countdown keeps running meanwhile:
// - TCP: the tunnel link with command 16, encrypted; done on "ACK";
// - MQTT(S): CONNECT, PUBLISH at QoS 1 to ZAVO/<S/N>/tlr, PUBACK;
// - HTTP(S): POST of TLR="<request>" as text/x.tlr, HTTP/1.1;
// - FTP(S): the request and a CR stored as ZAVO_<S/N>.tlr.
class ztScheduleDelivery {
 public:
  struct Settings {
    int code = 256;       // server kind code
    QString address;      // as typed
    QString user, password;
    QByteArray serialNumber;  // canonical
    QStringList certificates;
    QByteArray request;   // the TLR request text
    QByteArray mqttClientId;
    int mqttPacketId = 1;  // the identifier to publish with
    // Limits (the transports' own; tests shorten them).
    int tcpStepMs = 4000;       // handshake, and then the "ACK"
    int mqttLimitMs = 4000;     // CONNACK and PUBACK, from before CONNECT
    int mqttConnectMs = 10000;  // the TCP/TLS connect
    int mqttPauseMs = 500;      // after DISCONNECT
    int httpTimeoutMs = 30000;
    int ftpConnectMs = 30000, ftpResponseMs = 30000, ftpWatchdogMs = 60000;
  };
  enum class State { Running, Delivered, Failed };

  virtual ~ztScheduleDelivery() = default;
  // Makes the delivery for the kind's code.
  static std::unique_ptr<ztScheduleDelivery> Make(const Settings& settings, ztClock& clock);
  // Advances for at most a few milliseconds.
  virtual State Step() = 0;
  State GetState() const { return state_; }
  // The message for the operator after a failure.
  QString FailText() const { return failText_; }
  // MQTT: the broker accepted the connection (the packet identifier counter
  // moves on even when the publication then fails).
  bool Accepted() const { return accepted_; }

 protected:
  State Fail(const QString& text) {
    failText_ = text;
    state_ = State::Failed;
    return state_;
  }
  State state_ = State::Running;
  QString failText_;
  bool accepted_ = false;
};
