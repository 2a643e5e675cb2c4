#pragma once
#include "drivers/Driver.h"

#include <QString>

#include <cstdint>
#include <deque>

// The line settings of a serial session.
struct ztSerialSettings {
  uint32_t baudRate = 19200;
  int parity = 0;          // 0 none, 1 odd, 2 even, 3 mark, 4 space; others none
  uint32_t dataBits = 8;   // 5 to 8
  uint32_t stopBits = 1;   // 2 two stop bits, anything else one
  uint32_t flowControl = 0;  // 0 none, 1 XON/XOFF, 2 RTS/CTS, 3 RTS toggle (RS-485)
};

// Terminal line flags as the kernel's termios2 holds them.
struct ztSerialLine {
  uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  uint32_t ispeed = 0, ospeed = 0;
  uint8_t vmin = 0, vtime = 0;
  bool rtsToggle = false;  // RS-485: RTS raised only while sending
};

// Applies the settings to the line as the port reported it: raw bytes, receiver
// on, modem lines ignored, and the speed, character format and flow control of
// the settings. Flow-control values above 3 leave the port's flow control as
// it was. False when the settings cannot be put on a line (no speed, or data
// bits outside 5 to 8); line is then unchanged.
bool ztApplySerialSettings(const ztSerialSettings& s, ztSerialLine& line);

// Why settings cannot be put on any line ("the port does not support ..."),
// or empty.
QByteArray ztSerialSettingsProblem(const ztSerialSettings& s);

// How long a write of count bytes may take: 3 s plus, per byte, twice the time
// one character takes on the line but at least 20 ms.
qint64 ztSerialWriteLimitMs(const ztSerialSettings& s, qint64 count);

// Serial port driver of a session. The port name "COMn" maps to a device by
// the pins and the rule of ztSerialDevicePath. The device is opened exclusively
// and without blocking: a poll takes what has arrived. A write never waits for
// the line: what the line does not take at once (flow control holds it back,
// the far end does not read) is kept, in order, and handed on by later writes
// and polls. Each write still has its limit, ztSerialWriteLimitMs, counted from
// the moment the writes before it are through, as if each waited its turn; one
// that runs out fails and is dropped, with the time-out in LastError.
class ztDriverCOM : public ztDriver {
 public:
  static constexpr int kBufferSize = 1024;

  ztDriverCOM(const QString& portName, uint32_t baudRate, int parity, uint32_t dataBits, uint32_t stopBits,
              uint32_t flowControl, ztClock& clock = ztSteadyClock());
  ztDriverCOM(const QString& portName, const ztSerialSettings& settings, ztClock& clock = ztSteadyClock());
  ~ztDriverCOM() override;

  bool Open() override;
  int ReadByte(uint8_t& byte) override;
  bool Write(const uint8_t* data, int count) override;
  using ztDriver::Write;
  // -1 also when the device hung up or failed (LastError says so), once the
  // bytes received before are delivered.
  int Poll() override;
  void Close() override;
  int ReadyDescriptor() const override;
  bool HasBuffered() const override { return head_ < count_; }
  int PendingOutput() const override { return pendingBytes_; }
  int LateWriteFailures() const override { return lateFailures_; }
  void EndLinkIfLastWriteFails() override;
  int HeldOutputDescriptor() const override;
  void DropTransferOutput() override;
  bool TransferWriteDropped() const override { return transferWriteDropped_; }

  const QString& PortName() const { return portName_; }
  const ztSerialSettings& Settings() const { return settings_; }
  // The device path the last Open tried.
  const QString& DevicePath() const { return device_; }
  // The open file descriptor, -1 when closed.
  int Handle() const { return fd_; }
  // Bytes received and not yet delivered.
  int ReceiveCount() const { return count_ - head_; }
  // The device hung up or failed since the open (a write that had to reach
  // the line ran out of time counts too).
  bool Lost() const { return lost_; }

 private:
  // A write the line has not wholly taken yet.
  struct PendingWrite {
    QByteArray bytes;
    int sent = 0;
    qint64 limitMs = 0;
    qint64 deadline = 0;  // set when the writes before it are through
    quint64 number = 0;
    bool endsLink = false;
    bool transfer = false;  // written by the transfer engine
  };

  bool Fail(const QByteArray& reason = QByteArray());
  bool Lose(const QByteArray& why);
  // Hands pending output to the line as far as it takes it, and fails the
  // first pending write once its limit has passed.
  void SendPending();
  // Writes as much as the line takes now; -1 when the device failed.
  int WriteSome(const uint8_t* data, int count);
  void DropPending();

  QString portName_;
  ztSerialSettings settings_;
  ztClock& clock_;
  QString device_;
  int fd_ = -1;
  uint8_t buffer_[kBufferSize] = {};
  int head_ = 0;   // next byte to deliver
  int count_ = 0;  // end of the received bytes
  bool lost_ = false;
  std::deque<PendingWrite> pending_;
  int pendingBytes_ = 0;
  quint64 writes_ = 0;  // writes taken since the open
  int lateFailures_ = 0;
  quint64 lastTransferWrite_ = 0;  // the number of the transfer engine's last write
  bool transferWriteDropped_ = false;
};
