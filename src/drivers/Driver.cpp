/*
 * Gives the abstract driver its defaults and hosts the transfer engines and the stepped connect.
 * StartTransfer builds one engine per mode over a shared TransferPort; TransferStep advances it
 * and mirrors its state into TransferActive and TransferPath. AbortTransfer ends a transfer and
 * tells the peer, while StopTransfer ends it without telling the peer. ztDriverConnector moves
 * from Opening through Handshaking to Connected or Failed one Step at a time, optionally running
 * Open on a detached thread that shares a Worker record with it.
 */
#include "drivers/Driver.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <chrono>

ztDriver::ztDriver() = default;

ztDriver::~ztDriver() {
  // A redirect's listeners must be gone before the driver they relay to.
  StopTransfer();
  if (open_) ztDriver::Close();
}

// Base defaults: nothing opens, reads give -1 and writes are refused; the state queries only
// follow open_.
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
  // No flush when Write refuses; the result is 1 or 0, not a byte count.
  if (!Write(data, count)) return 0;
  Flush();
  return 1;
}

int ztDriver::WriteAndFlush(const QByteArray& data) {
  return WriteAndFlush(reinterpret_cast<const uint8_t*>(data.constData()), int(data.size()));
}

int ztDriver::WriteByteAndFlush(uint8_t byte) { return WriteAndFlush(&byte, 1); }

// The driver as the engines see it: bytes in and out, nothing more. Its
// writes are marked as the transfer's, so that the transfer's held output
// can be told from the user's.
class ztDriver::TransferPort : public ztBytePort {
 public:
  explicit TransferPort(ztDriver& d) : d_(d) {}
  int ReadByte(uint8_t& byte) override { return d_.ReadByte(byte); }
  bool Write(const uint8_t* data, int count) override {
    // Raised only for the length of this call, so a derived Write sees WritingForTransfer true for
    // engine bytes and false for the user's.
    d_.transferWriting_ = true;
    const bool ok = d_.Write(data, count);
    d_.transferWriting_ = false;
    return ok;
  }
  void Flush() override { d_.Flush(); }
  int ReadyDescriptor() const override { return d_.ReadyDescriptor(); }
  bool HasBuffered() const override { return d_.HasBuffered(); }
  int PendingOutput() const override { return d_.PendingOutput(); }
  void DropHeldOutput() override { d_.DropTransferOutput(); }
  bool LastWriteDropped() const override { return d_.TransferWriteDropped(); }

 private:
  ztDriver& d_;
};

bool ztDriver::StartTransfer(int mode, const QString& path, int port) {
  // Any earlier engine goes first; the port is made once and kept across transfers.
  engine_.reset();
  TransferMode = mode;
  TransferPath = path;
  TransferActive = false;
  if (!port_) port_ = std::make_unique<TransferPort>(*this);
  ztClock& clock = transferClock_ ? *transferClock_ : ztSteadyClock();
  switch (mode) {
    case ztTransferYModemReceive: engine_ = ztMakeYModemReceiver(*port_, path, clock); break;
    case ztTransferYModemSend: engine_ = ztMakeYModemSender(*port_, path, clock); break;
    case ztTransferRedirect: engine_ = ztMakeRedirect(*port_, port, clock); break;
    default: TransferMode = ztTransferNone; return true;
  }
  bool started = engine_->Start();
  // Mirrored before the result is checked, so Active and Path reflect even a failed start.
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
    // Copied now because AbortTransfer below frees the engine.
    QByteArray why = engine_->Error();
    // The engine cannot break itself off: the peer is told and the end of
    // transfer sent here, as for an operator abort.
    if (engine_->WantsAbort()) {
      // Forced true because AbortTransfer does nothing while inactive, and the failing engine may
      // have cleared Active.
      TransferActive = true;
      AbortTransfer();
    }
    if (!why.isEmpty()) LastError = why;
  }
  return r;
}

int ztDriver::TransferProgress() const {
  if (!TransferActive || !engine_ || engine_->Total() <= 0) return 0;
  // Tenths of a percent: Done 512 of Total 2048 gives 250.
  return int(engine_->Done() * 1000 / engine_->Total());
}

void ztDriver::AbortTransfer() {
  if (!TransferActive) return;
  // The engine tells the peer first, then the end sequence follows it on the line.
  if (engine_) engine_->Abort();
  EndTransfer();
  TransferMode = ztTransferNone;
  TransferActive = false;
  engine_.reset();
}

void ztDriver::EndTransfer() {
  static const uint8_t kEnd[2] = {0x1A, 0x0D};
  // Sent whatever the write result; TransferActive and the engine are left to the caller.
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

// Shared by the connector and the thread through shared_ptr, so it lives until both are done with
// it.
struct ztDriverConnector::Worker {
  std::mutex m;
  // Set last, with release, once ok is written: a read of true sees ok.
  std::atomic<bool> done{false};
  bool ok = false;
  std::unique_ptr<ztDriver> orphan;  // set when the owner gave up meanwhile
};

ztDriverConnector::ztDriverConnector(ztDriver& driver, const QByteArray& serialNumber, ztClock& clock,
                                     qint64 limitMs, bool beginSession, bool openOnWorker)
    : drv_(driver), serialNumber_(serialNumber), clock_(clock), limitMs_(limitMs), begin_(beginSession),
      onWorker_(openOnWorker) {}

ztDriverConnector::~ztDriverConnector() = default;

std::unique_ptr<ztDriver> ztDriverConnector::Abandon(std::unique_ptr<ztDriver> driver) {
  if (worker_) {
    std::lock_guard<std::mutex> lock(worker_->m);
    // The lock orders this against the worker's store of done: either the worker finds the orphan
    // after Open returns, or this sees done and hands the driver back.
    if (!worker_->done.load(std::memory_order_acquire)) {
      worker_->orphan = std::move(driver);
      state_ = State::Failed;
      return nullptr;
    }
  }
  state_ = State::Failed;
  return driver;
}

ztDriverConnector::State ztDriverConnector::Handshook(int r) {
  // 1 keeps handshaking, 0 begins the session (its result unused) and connects, anything else
  // closes the driver.
  if (r == 1) return state_ = State::Handshaking;
  if (r != 0) {
    drv_.Close();
    return state_ = State::Failed;
  }
  if (begin_) drv_.BeginSession(serialNumber_);
  return state_ = State::Connected;
}

ztDriverConnector::State ztDriverConnector::Step() {
  switch (state_) {
    case State::Connected:
    case State::Failed:
      return state_;
    case State::Opening: {
      bool ok = false;
      if (!onWorker_) {
        ok = drv_.Open();
      } else {
        if (!started_) {
          started_ = true;
          worker_ = std::make_shared<Worker>();
          auto w = worker_;
          ztDriver* d = &drv_;
          try {
            // The driver is touched by nobody else until done is set.
            std::thread([w, d] {
              bool r = d->Open();
              std::unique_ptr<ztDriver> orphan;
              {
                std::lock_guard<std::mutex> lock(w->m);
                w->ok = r;
                w->done.store(true, std::memory_order_release);
                orphan = std::move(w->orphan);
              }
              // Closed outside the lock; the orphan is freed when the thread ends.
              if (orphan) orphan->Close();
            }).detach();
          } catch (...) {
            // Thread creation throws when the system refuses a thread; the connect then fails
            // without an open.
            worker_.reset();
            drv_.LastError = "Failed to start the connection";
            return state_ = State::Failed;
          }
          return state_;
        }
        {
          std::lock_guard<std::mutex> lock(worker_->m);
          if (!worker_->done.load(std::memory_order_acquire)) return state_;
          ok = worker_->ok;
        }
      }
      if (!ok) {
        openFailed_ = true;
        drv_.Close();
        return state_ = State::Failed;
      }
      // The handshake limit counts from here, so time spent in Open is not charged to it.
      start_ = clock_.NowMs();
      return Handshook(drv_.Handshake());
    }
    case State::Handshaking:
      // With a 4000 ms limit and start_ 1000, the first step at 5000 or later closes and fails
      // before polling.
      if (clock_.NowMs() - start_ >= limitMs_) {
        drv_.Close();
        return state_ = State::Failed;
      }
      drv_.Poll();
      return Handshook(drv_.Handshake());
  }
  return state_;
}

bool ztConnectDriver(ztDriver& driver, const QByteArray& serialNumber, ztClock& clock, qint64 limitMs) {
  ztDriverConnector c(driver, serialNumber, clock, limitMs);
  ztDriverConnector::State s = c.Step();
  while (s == ztDriverConnector::State::Handshaking) s = c.Step();
  return s == ztDriverConnector::State::Connected;
}
