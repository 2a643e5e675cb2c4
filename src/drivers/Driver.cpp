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

bool ztDriver::StartTransfer(int mode, const QString& path, int port) {
  engine_.reset();
  TransferMode = mode;
  TransferPath = path;
  TransferStream.clear();
  TransferActive = false;
  Done = 0;
  TotalSize = 0;
  ErrorCount = 0;
  RedirectPort = port;
  switch (mode) {
    case ztTransferYModemReceive: engine_ = ztMakeYModemReceiver(*this); break;
    case ztTransferYModemSend: engine_ = ztMakeYModemSender(*this); break;
    case ztTransferRedirect: engine_ = ztMakeRedirect(*this); break;
    default: return true;
  }
  if (!engine_ || !engine_->Start()) {
    engine_.reset();
    TransferMode = 0;
    return false;
  }
  return true;
}

int ztDriver::TransferStep() {
  if (!engine_ || TransferMode < 1 || TransferMode > 3) return -1;
  return engine_->Step();
}

int ztDriver::TransferProgress() const {
  if (!TransferActive || TotalSize <= 0) return 0;
  return int(Done * 1000 / TotalSize);
}

void ztDriver::AbortTransfer() {
  if (!TransferActive) return;
  if (engine_) engine_->Abort();
  EndTransfer();
  TransferMode = 0;
  TransferActive = false;
  TransferStream.clear();
  engine_.reset();
}

void ztDriver::EndTransfer() {
  static const uint8_t kEnd[2] = {0x1A, 0x0D};
  WriteAndFlush(kEnd, 2);
  TransferMode = 0;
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
