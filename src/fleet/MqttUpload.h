#pragma once
#include "common/DefaultPorts.h"
#include "fleet/MqttSocket.h"
#include "fleet/UploadRun.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class ztClock;

// One MQTT upload run, stepped by the dialog's transfer timer: connect (TCP
// or TLS, then CONNECT and a CONNACK within 4 s), then for each logger one
// PUBLISH at quality of service 1 to ZAVO/<S/N>/fw/set or .../cfg/bin/set,
// the payload in 512-byte pieces, and the PUBACK before the next logger.
// No widgets: the dialog turns states and counts into its controls.
class ztMqttUpload : public ztUploadRun {
 public:
  struct Settings {
    QString host;
    quint16 port = ztPorts::kMqtt;
    bool tls = false;
    QStringList certificates;
    QByteArray clientId, user, password;
    bool firmware = true;
    int connectTimeoutMs = ztMqttSocket::kDefaultConnectTimeoutMs;
    int connAckMs = 4000;
  };
  enum class State { Idle, Connecting, WaitingConnAck, Publishing, Completed, Failed };

  static constexpr int kPieceSize = 512;
  // A tick writes pieces for at most this long, and stops early while this
  // much is still waiting to leave, so the window keeps painting.
  static constexpr int kTickBudgetMs = 8;
  static constexpr qint64 kMaxPending = 256 * 1024;

  ztMqttUpload();
  explicit ztMqttUpload(ztClock& clock);
  ~ztMqttUpload() override;

  // Begins a run over serialNumbers with data; seqNr is the identifier used
  // last. False (FailText) when the link cannot even be started.
  bool Start(const Settings& settings, const QStringList& serialNumbers, const QByteArray& data, int seqNr);
  // One step of the run; the state afterwards.
  State Tick();
  // DISCONNECT (when connected) and close; the state stays as it was.
  void Stop() override;

  State GetState() const { return state_; }
  // Text for the status line on failure (or "Connecting..." while it does).
  QString FailText() const override { return failText_; }
  // Loggers published completely, from the first.
  int DoneCount() const override { return done_; }
  // The broker accepted the session (the run may have ended since).
  bool Accepted() const { return accepted_; }
  // The logger in progress, -1 before the first.
  int RunIndex() const override { return runIndex_; }
  int SeqNr() const override { return seqNr_; }
  int Progress() const override { return progress_; }
  int ProgressMax() const override { return progressMax_; }
  // The return code of a refused CONNACK.
  int ReturnCode() const { return returnCode_; }

  // The window's view: "Connecting..." while the CONNACK is awaited; a
  // failure has no message box.
  Outcome Step() override { return OutcomeOf(Tick()); }
  bool Connected() const override { return accepted_; }
  QString StatusText() const override {
    return state_ == State::WaitingConnAck ? QStringLiteral("Connecting...") : QString();
  }
  QString MessageText() const override { return {}; }

 private:
  void Fail(const QString& text);
  bool Pass();  // one pass of the publishing loop; false when the tick must end

  ztClock& clock_;
  ztMqttSocket socket_;
  Settings settings_;
  QStringList serials_;
  QByteArray data_;
  State state_ = State::Idle;
  QString failText_;
  qint64 connAckStart_ = 0;
  int returnCode_ = 0;
  int seqNr_ = 1;
  int runIndex_ = -1;
  int done_ = 0;
  bool nextLogger_ = true;
  bool accepted_ = false;
  qsizetype written_ = 0;
  int progress_ = 0;
  int progressMax_ = 0;
};
