#pragma once
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

// Anything that tells elapsed time; tests drive their own.
class ztClock {
 public:
  virtual ~ztClock() = default;
  virtual qint64 NowMs() = 0;
};
// The monotonic clock.
ztClock& ztSteadyClock();

// The bytes a transfer engine may use, and nothing else of the driver.
class ztBytePort {
 public:
  virtual ~ztBytePort() = default;
  // 1 delivered a byte, 0 none waiting, -1 link lost.
  virtual int ReadByte(uint8_t& byte) = 0;
  virtual bool Write(const uint8_t* data, int count) = 0;
  virtual void Flush() = 0;
  // A descriptor that turns readable when bytes arrive, or -1. Only a hint
  // for waiting: bytes may already be buffered behind it.
  virtual int ReadyDescriptor() const { return -1; }
  // Bytes already taken from the link and not handed out yet: the descriptor
  // above no longer tells of them.
  virtual bool HasBuffered() const { return false; }
  // Bytes written that the line has not taken yet.
  virtual int PendingOutput() const { return 0; }
  // Drops what this transfer wrote that the line has not taken yet, so that
  // only the cancel written after it follows what went out.
  virtual void DropHeldOutput() {}
  // The transfer's last write was dropped: the line did not take it within
  // its time limit.
  virtual bool LastWriteDropped() const { return false; }

  bool WriteByte(uint8_t byte) { return Write(&byte, 1); }
  bool WriteAndFlush(const uint8_t* data, int count) {
    if (!Write(data, count)) return false;
    Flush();
    return true;
  }
  bool WriteByteAndFlush(uint8_t byte) { return WriteAndFlush(&byte, 1); }
};

// Result of a transfer step (the owner sees it as -1, 0 or 1).
enum ztTransferResult : int {
  ztTransferFailed = -1,
  ztTransferGoing = 0,
  ztTransferFinished = 1,
};

// One transfer protocol running over a driver (YMODEM receive or send, the
// redirect to a local TCP port). Made by ztDriver::StartTransfer, stepped once
// per data-pump tick. It keeps its own state and reaches the line only through
// the byte port.
class ztTransferEngine {
 public:
  ztTransferEngine(ztBytePort& port, ztClock& clock) : port_(port), clock_(clock) {}
  virtual ~ztTransferEngine() = default;
  // The start step; false when the transfer cannot start (reason in Error).
  virtual bool Start() = 0;
  virtual ztTransferResult Step() = 0;
  // Tells the peer that the transfer is broken off (called only while active).
  virtual void Abort() = 0;

  bool Active() const { return active_; }
  qint64 Done() const { return done_; }
  qint64 Total() const { return total_; }
  int ErrorCount() const { return errors_; }
  const QByteArray& Error() const { return error_; }
  // Something the user should know that is no failure (the name a received
  // file was saved under when its own was taken); empty when nothing.
  const QString& Notice() const { return notice_; }
  // The file of the transfer: the folder, then the last file written (receive),
  // or the file sent.
  const QString& Path() const { return path_; }
  // After a failed step: the owner breaks the transfer off as an operator
  // abort would (peer told, end of transfer sent).
  bool WantsAbort() const { return wantsAbort_; }

 protected:
  ztBytePort& port_;
  ztClock& clock_;
  bool active_ = false;
  qint64 done_ = 0;
  qint64 total_ = 0;
  int errors_ = 0;
  QByteArray error_;
  QString notice_;
  QString path_;
  bool wantsAbort_ = false;
};

// Transfer modes of StartTransfer.
enum ztTransferMode : int {
  ztTransferNone = 0,
  ztTransferYModemReceive = 1,
  ztTransferYModemSend = 2,
  ztTransferRedirect = 3,
};

// Engines of the transfer modes, each defined beside its protocol.
std::unique_ptr<ztTransferEngine> ztMakeYModemReceiver(ztBytePort& port, const QString& folder, ztClock& clock);
std::unique_ptr<ztTransferEngine> ztMakeYModemSender(ztBytePort& port, const QString& file, ztClock& clock);
std::unique_ptr<ztTransferEngine> ztMakeRedirect(ztBytePort& port, int tcpPort, ztClock& clock);

// The abstract connection driver. Failures are return values plus LastError;
// nothing throws across this interface. Used on the user-interface thread only.
class ztDriver {
 public:
  ztDriver();
  virtual ~ztDriver();
  ztDriver(const ztDriver&) = delete;
  ztDriver& operator=(const ztDriver&) = delete;

  virtual bool Open();
  // 1 in progress, 0 ready, -1 failed.
  virtual int Handshake();
  virtual bool BeginSession(const QByteArray& serialNumber);
  virtual bool IsTunnelAccepted();
  // 1 remote link pending, 0 linked, -1 not open.
  virtual int LinkState();
  // 1 delivered a byte, 0 none waiting, -1 not open or link lost.
  virtual int ReadByte(uint8_t& byte);
  virtual bool Write(const uint8_t* data, int count);
  virtual void Flush();
  // 1 data waiting, 0 none, -1 not open or link lost.
  virtual int Poll();
  virtual bool ConfigChanged();
  virtual void Close();
  // A descriptor that turns readable when there is something for Poll to do,
  // for an owner that waits instead of ticking while the link is quiet; only
  // to be used after Poll returned 0. -1: no such descriptor now (the driver
  // holds output (see HeldOutputDescriptor), a login or link status to
  // advance, or has none), keep polling.
  virtual int ReadyDescriptor() const { return -1; }
  // Received bytes waiting in the driver for ReadByte.
  virtual bool HasBuffered() const { return false; }

  // A driver whose line may hold output back (a serial port stopped by flow
  // control) takes a write at once and hands it to the line as the line takes
  // bytes, from Write and Poll. Such a write still has its time limit: when it
  // passes first, the write fails (LastError says so) and is dropped.
  // Bytes written that the line has not taken yet.
  virtual int PendingOutput() const { return 0; }
  // Writes that failed after Write had taken them, counted from the open.
  virtual int LateWriteFailures() const { return 0; }
  // The last write taken must reach the line: if it fails later, the link
  // counts as lost (Poll -1, LastError says why).
  virtual void EndLinkIfLastWriteFails() {}
  // While output is held (ReadyDescriptor then -1): a descriptor that turns
  // writable when the line may take more of it, and readable when bytes
  // arrive; -1 when there is none (keep polling).
  virtual int HeldOutputDescriptor() const { return -1; }
  // Drops the held output that the transfer engine wrote (not the user's
  // keys before or during it); a write the line has begun to take stays whole.
  virtual void DropTransferOutput() {}
  // The transfer engine's last write failed by its time limit.
  virtual bool TransferWriteDropped() const { return false; }

  bool Write(const QByteArray& data) { return Write(reinterpret_cast<const uint8_t*>(data.constData()), int(data.size())); }
  bool WriteString(const QByteArray& text);
  bool WriteByte(uint8_t byte);
  int WriteAndFlush(const uint8_t* data, int count);
  int WriteAndFlush(const QByteArray& data);
  int WriteByteAndFlush(uint8_t byte);

  bool IsOpen() const { return open_; }

  QByteArray LastError = "Disconnected";
  QByteArray StatusText;

  // Transfer services, stepped by the owner once per data-pump tick.
  // Returns false when the start step failed (reason in LastError).
  bool StartTransfer(int mode, const QString& path, int port);
  // -1 failed (LastError says why), 0 goes on, 1 finished.
  int TransferStep();
  int TransferProgress() const;
  void AbortTransfer();
  void EndTransfer();
  // Stops a running transfer engine without telling the peer (redirect on close).
  void StopTransfer();
  // The clock the transfer engines time their waits with.
  void SetTransferClock(ztClock& clock) { transferClock_ = &clock; }

  // Transfer state for the owner, kept by the driver from its engine.
  QString TransferPath;  // folder (receive), file (send); the received file after a receive
  int TransferMode = ztTransferNone;
  bool TransferActive = false;
  ztTransferEngine* Engine() const { return engine_.get(); }

 protected:
  // The write under way comes from the transfer engine.
  bool WritingForTransfer() const { return transferWriting_; }

  bool open_ = false;
  bool tunnelAccepted_ = false;
  bool linked_ = false;

 private:
  class TransferPort;
  void FollowEngine();

  std::unique_ptr<ztBytePort> port_;
  ztClock* transferClock_ = nullptr;
  std::unique_ptr<ztTransferEngine> engine_;
  bool transferWriting_ = false;
};


// The owner pattern as steps, so an owner with a window keeps its event loop
// turning: open, handshake with polls for at most limitMs, begin the session.
// Each Step() does one round and never waits, except that Open itself runs
// inside Step() unless openOnWorker is set: then it runs on a worker thread
// and Step() reports Opening until it is done. On failure the driver is
// closed and LastError says why.
class ztDriverConnector {
 public:
  enum class State { Opening, Handshaking, Connected, Failed };
  ztDriverConnector(ztDriver& driver, const QByteArray& serialNumber, ztClock& clock = ztSteadyClock(),
                    qint64 limitMs = 4000, bool beginSession = true, bool openOnWorker = false);
  ~ztDriverConnector();
  ztDriverConnector(const ztDriverConnector&) = delete;
  ztDriverConnector& operator=(const ztDriverConnector&) = delete;

  State Step();
  State state() const { return state_; }
  // The failure was the open itself (the port or host was not there).
  bool OpenFailed() const { return openFailed_; }
  // The open runs on the worker: until it returns nobody else may touch the driver.
  bool OpenOnWorker() const { return state_ == State::Opening && onWorker_ && started_; }
  // Gives up a connect whose Open is still running on the worker: the worker
  // then closes and frees the driver when Open returns. Returns the driver
  // back when no worker holds it (the caller closes it as usual).
  std::unique_ptr<ztDriver> Abandon(std::unique_ptr<ztDriver> driver);

 private:
  struct Worker;
  State Handshook(int r);
  ztDriver& drv_;
  QByteArray serialNumber_;
  ztClock& clock_;
  qint64 limitMs_;
  bool begin_;
  bool onWorker_;
  bool started_ = false;
  bool openFailed_ = false;
  qint64 start_ = 0;
  State state_ = State::Opening;
  std::shared_ptr<Worker> worker_;
};

// The owner pattern in one call (for owners without a window of their own).
bool ztConnectDriver(ztDriver& driver, const QByteArray& serialNumber, ztClock& clock = ztSteadyClock(),
                     qint64 limitMs = 4000);
