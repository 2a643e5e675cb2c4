#pragma once
// YMODEM batch receive and send over any driver, one non-waiting step per
// data-pump tick.
#include "drivers/Driver.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace ztYModem {

inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t SUB = 0x1A;
inline constexpr uint8_t ESC = 0x1B;
inline constexpr uint8_t WANTCRC = 'C';

// Files of this size or more are neither accepted nor sent: the size field of
// the loggers is a signed 32-bit number and the data is held in memory.
inline constexpr qint64 kMaxFileSize = qint64(1) << 31;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t Crc16XModem(const uint8_t* data, int length);
// Low byte of the arithmetic sum.
uint8_t ByteChecksum(const uint8_t* data, int length);

// The bare file name of a name received in a header: folders and a drive are
// dropped. Empty when nothing usable is left ("", "." or "..").
QByteArray SafeFileName(const QByteArray& received);

// A path in folder for name that names nothing yet (not even a dangling link):
// name itself, else "base (1).ext", "base (2).ext", ...
QString FreePath(const QString& folder, const QString& name);

}  // namespace ztYModem

// Receives a batch into the folder given as the transfer path.
class ztYModemReceiver : public ztTransferEngine {
 public:
  explicit ztYModemReceiver(ztDriver& driver) : ztTransferEngine(driver) {}
  bool Start() override;
  int Step() override;
  void Abort() override;

 private:
  // 0 nothing complete, 1 block/EOT/double CAN complete, 2 ESC, -1 bad block.
  int ReadBlock();
  int OnEot();
  int OnBlock();
  int OnHeader();
  int Cancel(const QByteArray& why);
  void DropWaiting();

  QString folder_;
  uint8_t block_[1030] = {};
  int blockSize_ = 0;
  int blockFill_ = 0;
  int blockNumber_ = 0;
  bool inFile_ = false;     // a header was accepted and its EOT not yet seen
  bool sizeKnown_ = false;  // that header gave a size
  bool wroteFile_ = false;  // a file of this batch is written
  qint64 lastBlockStart_ = 0;
  QString fileName_;
};

// Sends the file given as the transfer path as a batch of one.
class ztYModemSender : public ztTransferEngine {
 public:
  explicit ztYModemSender(ztDriver& driver) : ztTransferEngine(driver) {}
  bool Start() override;
  int Step() override;
  void Abort() override;

 private:
  int OnByte(uint8_t c);
  int Fail(const QByteArray& why);
  int Resend();
  void SendBlock();
  void NextBlock();

  uint8_t block_[1030] = {};
  int blockSize_ = 0;   // bytes of content in block_; 0 stands for EOT
  int blockNumber_ = 0;
  qint64 position_ = 0;  // next byte of the stream to send
  bool crcMode_ = true;
  bool awaitingStart_ = false;
  bool endOfBatch_ = false;  // the current block is the empty header
  bool ignoredC_ = false;    // a "C" was let pass while block 1 waited
  uint8_t startChar_ = 0;
};
