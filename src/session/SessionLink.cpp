#include "session/SessionLink.h"

#include "common/TextUtil.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

namespace {
constexpr uint8_t kSUB = 0x1A;
constexpr uint8_t kCR = 0x0D;
// A connect step loops this long at most before the event loop gets a turn.
constexpr qint64 kConnectSliceMs = 10;
// Idle ticks in a row before the pump rests on the driver's descriptor, and
// the slow tick it keeps meanwhile.
constexpr int kIdleTicksBeforeRest = 50;
constexpr int kRestTickMs = 250;
}  // namespace

QString ztDriverText(const QByteArray& bytes) {
  QByteArray t = bytes;
  t.replace("\r\n", "\n");
  return ztText::FromWin1252(t);
}

ztSessionLink::ztSessionLink(ztSessionHost& host, ztSessionLinkEvents& events, bool emulated, bool secureTunnel,
                             ztScheduleList* schedule, ztSessionDriverFactory factory, ztClock* clock)
    : host_(host),
      events_(events),
      factory_(std::move(factory)),
      clock_(clock ? clock : &ztSteadyClock()),
      emulated_(emulated),
      secureTunnel_(secureTunnel),
      schedule_(schedule) {
  if (!factory_)
    factory_ = [](const ztSessionSettings& s, bool emulated, const QString& file, const QByteArray& psw, bool secure) {
      return ztCreateSessionDriver(s, emulated, file, psw, secure);
    };
  pumpTimer_ = new QTimer(this);
  pumpTimer_->setTimerType(Qt::PreciseTimer);
  pumpTimer_->setInterval(1);
  connect(pumpTimer_, &QTimer::timeout, this, [this] { PumpTimerFired(); });
  reconnectTimer_ = new QTimer(this);
  reconnectTimer_->setInterval(500);
  connect(reconnectTimer_, &QTimer::timeout, this, [this] { ReconnectStep(); });
  connectTimer_ = new QTimer(this);
  connectTimer_->setInterval(1);
  connect(connectTimer_, &QTimer::timeout, this, [this] { ConnectStep(); });
  restTimer_ = new QTimer(this);
  restTimer_->setInterval(kRestTickMs);
  connect(restTimer_, &QTimer::timeout, this, [this] { PumpStep(); });
  settleTimer_ = new QTimer(this);
  settleTimer_->setSingleShot(true);
  connect(settleTimer_, &QTimer::timeout, this, [this] { SettleStep(); });
}

ztSessionLink::~ztSessionLink() {
  StopResting();
  pumpTimer_->stop();
  reconnectTimer_->stop();
  StopSettling();
  connectTimer_->stop();
  CancelConnect();
  if (driver_) {
    driver_->WriteByteAndFlush(kSUB);
    driver_->Close();
  }
}

bool ztSessionLink::PumpRunning() const { return pumpTimer_->isActive(); }
bool ztSessionLink::ReconnectPending() const { return reconnectTimer_->isActive(); }

QString ztSessionLink::StatusText(const char* state) const {
  return ztDriverText(description_) + QLatin1String(state);
}

void ztSessionLink::ShowNotConnected(const QByteArray& error) {
  status_ = StatusText(" [NOT CONNECTED]");
  events_.LinkError(ztDriverText(error));
}

// ---- connect and disconnect ----

void ztSessionLink::CancelConnect() {
  connectTimer_->stop();
  if (!connector_) return;
  // A driver still opening on its worker goes with it; one in its handshake
  // comes back and is closed like any other.
  driver_ = connector_->Abandon(std::move(driver_));
  connector_.reset();
  reconnecting_ = false;
}

void ztSessionLink::Connect(ztSessionSettings& settings, const QString& fileName) {
  reconnectTimer_->stop();
  StopSettling();
  CancelConnect();
  if (connected_ && serialPort_) Disconnect();
  description_.clear();
  serialNumber_.clear();

  password_ = settings.Value("PSW");
  settings.SetValue("PSW", QByteArray());

  events_.LinkConnecting();

  if (driver_) {
    pumpTimer_->stop();
    StopResting();
    delete readyNotifier_;
    readyNotifier_ = nullptr;
    delete writableNotifier_;
    writableNotifier_ = nullptr;
    driver_.reset();
  }
  // A new driver starts unconnected whatever the old one was.
  connected_ = linked_ = false;
  events_.LinkDropped();
  serialPort_ = false;

  ztSessionKind kind = ztSessionKindOf(settings, emulated_, secureTunnel_);
  if (kind == ztSessionKind::Serial && settings.Value("TYPE").compare("COM", Qt::CaseInsensitive) != 0) {
    if (!host_.EditComSettings(settings)) {
      events_.LinkCancelled();
      return;
    }
    events_.KeepLastConnection();
  }

  ztSessionDriver made = factory_(settings, emulated_, fileName, password_, secureTunnel_);
  description_ = made.description;
  serialNumber_ = made.serialNumber;
  serialPort_ = made.serialPort;
  driver_ = std::move(made.driver);

  if (!driver_) {
    ShowNotConnected(made.error);
  } else {
    connector_ = std::make_unique<ztDriverConnector>(*driver_, serialNumber_, *clock_, 4000, true, made.slowOpen);
    // A driver that answers at once is connected before Connect returns.
    ConnectStep();
  }
  events_.KeepLastConnection();
  events_.LinkChanged();
}

void ztSessionLink::ConnectStep() {
  if (!connector_) {
    connectTimer_->stop();
    return;
  }
  QElapsedTimer slice;
  slice.start();
  ztDriverConnector::State st = connector_->Step();
  while (st == ztDriverConnector::State::Handshaking && slice.elapsed() < kConnectSliceMs) st = connector_->Step();
  if (st == ztDriverConnector::State::Opening || st == ztDriverConnector::State::Handshaking) {
    // An open on its worker is looked at now and then; a handshake every tick.
    connectTimer_->setInterval(st == ztDriverConnector::State::Opening ? 10 : 1);
    connectTimer_->start();
    return;
  }
  connectTimer_->stop();
  ConnectFinished(st);
}

void ztSessionLink::ConnectFinished(ztDriverConnector::State st) {
  bool openFailed = connector_->OpenFailed();
  connector_.reset();
  if (reconnecting_) {
    reconnecting_ = false;
    if (st == ztDriverConnector::State::Connected) {
      events_.LinkRestored();
      pumpTimer_->start();
    } else if (openFailed) {
      reconnectTimer_->start();  // the port is not back yet
    }
    return;
  }
  if (st == ztDriverConnector::State::Connected) {
    if (emulated_) description_ = ztEmulatedDescription(*driver_);
    pumpTimer_->start();
  } else {
    // The connector closes a driver whose open or handshake failed.
    ShowNotConnected(driver_->LastError);
  }
  events_.LinkChanged();
  // The connect may end long after Connect returned (an open on the worker,
  // a slow login): Connect and Disconnect follow it only if told.
  host_.UpdateControls(nullptr);
}

void ztSessionLink::Disconnect() {
  reconnectTimer_->stop();
  StopSettling();
  pumpTimer_->stop();
  StopResting();
  CancelConnect();
  events_.LinkClosing();
  status_ = StatusText(" [NOT CONNECTED]");
  serialNumber_.clear();
  if (driver_) {
    driver_->WriteString(QByteArray(1, char(kSUB)));
    driver_->Flush();
    driver_->Close();
  }
  linked_ = connected_ = false;
  events_.LinkDropped();
  ++disconnects_;
  events_.LinkChanged();
  host_.UpdateControls(nullptr);
}

void ztSessionLink::ReconnectStep() {
  reconnectTimer_->stop();
  if (!driver_ || connector_) return;
  // The same owner pattern without a new session: the logger rebooted.
  reconnecting_ = true;
  connector_ = std::make_unique<ztDriverConnector>(*driver_, QByteArray(), *clock_, 4000, false, false);
  ConnectStep();
}

// ---- settling after a reboot or power-down ----

void ztSessionLink::Settle(bool reconnect) {
  settleUntilMs_ = Now() + kSettleMs;
  reconnectAfterSettling_ = reconnect;
  settling_ = true;
  SettleStep();
}

void ztSessionLink::StopSettling() {
  settling_ = false;
  settleTimer_->stop();
}

void ztSessionLink::SettleStep() {
  if (!settling_) return;
  const qint64 left = settleUntilMs_ - Now();
  if (left > 0) {
    settleTimer_->start(int(left));
    return;
  }
  StopSettling();
  if (reconnectAfterSettling_) reconnectTimer_->start();
}

// ---- the data pump ----

void ztSessionLink::StopResting() {
  resting_ = false;
  idleTicks_ = 0;
  restTimer_->stop();
  if (readyNotifier_) readyNotifier_->setEnabled(false);
  if (writableNotifier_) writableNotifier_->setEnabled(false);
}

void ztSessionLink::Wake() {
  if (!resting_) {
    idleTicks_ = 0;
    return;
  }
  StopResting();
  if (driver_) pumpTimer_->start();
}

void ztSessionLink::Rest(int fd, bool held) {
  auto wakeOn = [this, fd](QSocketNotifier*& n, QSocketNotifier::Type type) {
    if (n && n->socket() == fd) return;
    delete n;
    n = new QSocketNotifier(fd, type, this);
    connect(n, &QSocketNotifier::activated, this, [this] {
      Wake();
      PumpStep();
    });
  };
  wakeOn(readyNotifier_, QSocketNotifier::Read);
  if (held) wakeOn(writableNotifier_, QSocketNotifier::Write);
  resting_ = true;
  pumpTimer_->stop();
  readyNotifier_->setEnabled(true);
  // A stopped line does not turn writable, so a held write costs no ticks
  // until the line takes bytes again; the slow tick still ends it by its limit.
  if (writableNotifier_) writableNotifier_->setEnabled(held);
  restTimer_->start();
}

void ztSessionLink::CountIdleTick(bool idle) {
  if (!idle) {
    Wake();
    return;
  }
  if (resting_ || ++idleTicks_ < kIdleTicksBeforeRest) return;
  if (int fd = driver_->ReadyDescriptor(); fd >= 0)
    Rest(fd, false);
  else if (driver_->PendingOutput() > 0 && (fd = driver_->HeldOutputDescriptor()) >= 0)
    Rest(fd, true);
}

void ztSessionLink::PumpTimerFired() {
  // A 1 ms timer fires less often than every millisecond (its own cost, the
  // event loop's, painting). While bytes keep coming the missed ticks are
  // made up, each a whole tick of at most 1024 bytes, so the screen keeps up
  // with 1024 bytes a millisecond. After a longer gap (idle, a dialog) only a
  // few are made up.
  const qint64 now = Now();
  if (tickClockMs_ < 0 || now - tickClockMs_ > kMaxCatchUpTicks || now < tickClockMs_) tickClockMs_ = now - 1;
  const int generation = disconnects_;
  do {
    PumpStep();
    ++tickClockMs_;
  } while (tickBytes_ == kMaxBytesPerTick && tickClockMs_ < now && generation == disconnects_ && driver_ &&
           !pumpPaused_ && !resting_ && pumpTimer_->isActive());
}

void ztSessionLink::PumpStep() {
  // A modal question asked from inside a tick must not start another tick.
  // The timer keeps running between ticks: stopping and starting it again
  // each time costs about a tick's length.
  tickBytes_ = 0;
  if (inPump_ || pumpPaused_) return;
  if (!driver_) {
    pumpTimer_->stop();
    return;
  }
  inPump_ = true;
  const int generation = disconnects_;
  int r = driver_->Poll();
  int s = 0;
  // A link that ended while pending: its last status line (a refusal) takes
  // the place of whatever the status screen showed before.
  auto showLastStatus = [this] {
    if (!linked_ && !serialNumber_.isEmpty() && !driver_->StatusText.isEmpty())
      events_.LinkStatusScreen(driver_->StatusText);
  };
  if (!connected_) {
    if (r == -1) {
      // The link failed at once: say so rather than leave the old status.
      showLastStatus();
      ShowNotConnected(driver_->LastError);
      driver_->Close();
      pumpTimer_->stop();
      inPump_ = false;
      host_.UpdateControls(nullptr);
      return;
    }
    connected_ = true;
    status_ = StatusText(" [CONNECTED]");
    events_.LinkError(QString());
    driver_->WriteString(QByteArray(1, char(kCR)));
    host_.UpdateControls(nullptr);
  } else if (r == -1) {
    QByteArray error = driver_->LastError;
    showLastStatus();
    const bool transferring = events_.LinkTransferring();
    Disconnect();
    events_.LinkError(ztDriverText(error));
    inPump_ = false;
    // Said once the window shows the link gone, not while it still shows the
    // transfer running.
    if (transferring) events_.LinkLostDuringTransfer(error);
    return;
  }

  if (!linked_) {
    s = driver_->LinkState();
    if (s == 0) {
      if (!serialNumber_.isEmpty()) {
        host_.Beep();
        status_ = QStringLiteral("%1 [LINK ESTABLISHED to SN: %2]")
                      .arg(ztDriverText(description_), ztDriverText(serialNumber_));
        events_.LinkChanged();
        if (schedule_) schedule_->DeleteRowOf(serialNumber_);
      }
      linked_ = true;
      events_.LinkEstablished();
    }
  }

  int got = 0;
  if (linked_ || events_.LinkTransferring())
    tickBytes_ = got = events_.LinkTick();
  else if (s == 1)
    events_.LinkStatusScreen(driver_->StatusText);
  inPump_ = false;
  if (generation == disconnects_ && driver_)
    CountIdleTick(r == 0 && got == 0 && linked_ && !events_.LinkTransferring() && !pumpPaused_);
  // A disconnect during the tick (link lost, reboot text) has stopped the pump.
  if (generation == disconnects_ && driver_ && !resting_ && !pumpTimer_->isActive()) pumpTimer_->start();
}
