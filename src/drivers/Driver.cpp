#include "drivers/Driver.h"

#include <chrono>

ztDriver::ztDriver() = default;

ztDriver::~ztDriver() {
  // A redirect's listeners must be gone before the driver they relay to.
  StopTransfer();
  if (open_) ztDriver::Close();
}

bool ztDriver::Open() { return false; }
int ztDriver::Handshake() { return open_ ? 0 : -1; }
bool ztDriver::BeginSession(const QByteArray&) { return open_; }
bool ztDriver::IsTunnelAccepted() { return open_; }
int ztDriver::LinkState() { return open_ ? 0 : -1; }
int ztDriver::ReadByte(uint8_t&) { return -1; }
bool ztDriver::Write(const uint8_t*, int) { return false; }
void ztDriver::Flush() {}
int ztDriver::Poll() { return open_ ? 0 : -1; }
bool ztDriver::ConfigChanged() { return false; }

void ztDriver::Close() {
  open_ = false;
  tunnelAccepted_ = false;
  linked_ = false;
}

bool ztDriver::WriteString(const QByteArray& text) { return Write(text); }

bool ztDriver::WriteByte(uint8_t byte) { return Write(&byte, 1); }

int ztDriver::WriteAndFlush(const uint8_t* data, int count) {
  if (!Write(data, count)) return 0;
  Flush();
  return 1;
}

int ztDriver::WriteAndFlush(const QByteArray& data) {
  return WriteAndFlush(reinterpret_cast<const uint8_t*>(data.constData()), int(data.size()));
}

int ztDriver::WriteByteAndFlush(uint8_t byte) { return WriteAndFlush(&byte, 1); }

namespace {

// The driver as the engines see it: bytes in and out, nothing more.
class DriverPort : public ztBytePort {
 public:
  explicit DriverPort(ztDriver& d) : d_(d) {}
  int ReadByte(uint8_t& byte) override { return d_.ReadByte(byte); }
  bool Write(const uint8_t* data, int count) override { return d_.Write(data, count); }
  void Flush() override { d_.Flush(); }

 private:
  ztDriver& d_;
};

}  // namespace

bool ztDriver::StartTransfer(int mode, const QString& path, int port) {
  engine_.reset();
  TransferMode = mode;
  TransferPath = path;
  TransferActive = false;
  if (!port_) port_ = std::make_unique<DriverPort>(*this);
  ztClock& clock = transferClock_ ? *transferClock_ : ztSteadyClock();
  switch (mode) {
    case ztTransferYModemReceive: engine_ = ztMakeYModemReceiver(*port_, path, clock); break;
    case ztTransferYModemSend: engine_ = ztMakeYModemSender(*port_, path, clock); break;
    case ztTransferRedirect: engine_ = ztMakeRedirect(*port_, port, clock); break;
    default: TransferMode = ztTransferNone; return true;
  }
  bool started = engine_->Start();
  FollowEngine();
  if (!started) {
    LastError = engine_->Error();
    engine_.reset();
    TransferMode = ztTransferNone;
    return false;
  }
  return true;
}

void ztDriver::FollowEngine() {
  TransferActive = engine_->Active();
  if (!engine_->Path().isEmpty()) TransferPath = engine_->Path();
}

int ztDriver::TransferStep() {
  if (!engine_ || TransferMode == ztTransferNone) return ztTransferFailed;
  ztTransferResult r = engine_->Step();
  FollowEngine();
  if (r == ztTransferFailed) {
    QByteArray why = engine_->Error();
    // The engine cannot break itself off: the peer is told and the end of
    // transfer sent here, as for an operator abort.
    if (engine_->WantsAbort()) {
      TransferActive = true;
      AbortTransfer();
    }
    if (!why.isEmpty()) LastError = why;
  }
  return r;
}

int ztDriver::TransferProgress() const {
  if (!TransferActive || !engine_ || engine_->Total() <= 0) return 0;
  return int(engine_->Done() * 1000 / engine_->Total());
}

void ztDriver::AbortTransfer() {
  if (!TransferActive) return;
  if (engine_) engine_->Abort();
  EndTransfer();
  TransferMode = ztTransferNone;
  TransferActive = false;
  engine_.reset();
}

void ztDriver::EndTransfer() {
  static const uint8_t kEnd[2] = {0x1A, 0x0D};
  WriteAndFlush(kEnd, 2);
  TransferMode = ztTransferNone;
}

void ztDriver::StopTransfer() {
  engine_.reset();
  TransferActive = false;
}

namespace {
class SteadyClock : public ztClock {
 public:
  qint64 NowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};
}  // namespace

ztClock& ztSteadyClock() {
  static SteadyClock clock;
  return clock;
}

bool ztConnectDriver(ztDriver& driver, const QByteArray& serialNumber, ztClock& clock, qint64 limitMs) {
  if (!driver.Open()) {
    driver.Close();
    return false;
  }
  qint64 start = clock.NowMs();
  int r = driver.Handshake();
  while (r == 1 && clock.NowMs() - start < limitMs) {
    driver.Poll();
    r = driver.Handshake();
  }
  if (r != 0) {
    driver.Close();
    return false;
  }
  driver.BeginSession(serialNumber);
  return true;
}
