#pragma once
// YMODEM batch receive and send over any driver's byte port, one non-waiting
// step per data-pump tick.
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

// Errors in a row that end a transfer (the common implementations allow ten;
// on a noisy line fewer gives up on transfers that would have completed).
inline constexpr int kMaxErrors = 10;
// Quiet on the line after which a refused block is over and the request for
// it goes out.
inline constexpr qint64 kQuietMs = 150;
// A block whose bytes stop this long is taken as damaged.
inline constexpr qint64 kBlockStallMs = 1000;
// Silence after which the receiver asks again, and how often it does in a row.
// Until the sender is first heard the wait is longer: a sender that is slow to
// start would otherwise get two requests, answer both, and the two ends would
// be out of step from the header on.
inline constexpr qint64 kSilenceMs = 3000;
inline constexpr qint64 kFirstSilenceMs = 10000;
inline constexpr int kMaxSilences = 10;
// The sender's: longer than the receivers' own time-outs (4 to 5 s for
// lrzsz), so that it never sends a block again just as the receiver asks for it
// (two answers to one block put the two ends out of step).
inline constexpr qint64 kSenderSilenceMs = 10000;
// The longest file name this system can create.
inline constexpr int kMaxNameBytes = 255;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t Crc16XModem(const uint8_t* data, int length);
// Low byte of the arithmetic sum.
uint8_t ByteChecksum(const uint8_t* data, int length);

// The bare file name of a name received in a header: folders and a drive are
// dropped. Empty when nothing usable is left ("", "." or "..").
QByteArray SafeFileName(const QByteArray& received);

// Why a received name cannot be used as it is.
enum class NameCheck { Usable, Invalid, TooLong };
// The name a received header's name is stored under: the bare name with
// control characters replaced by "_". Invalid when nothing usable is left or it
// begins with "." (a hidden file, e.g. a shell profile in the home folder);
// TooLong when it is too long for a file name.
NameCheck ReceivedName(const QByteArray& headerName, QString& name);

// A path in folder for name that names nothing yet (not even a dangling link):
// name itself, else "base (1).ext", "base (2).ext", ...
QString FreePath(const QString& folder, const QString& name);

}  // namespace ztYModem

// Receives a batch into the folder given as the transfer path.
class ztYModemReceiver : public ztTransferEngine {
 public:
  ztYModemReceiver(ztBytePort& port, const QString& folder, ztClock& clock);
  bool Start() override;
  ztTransferResult Step() override;
  void Abort() override;

  // What ReadBlock found.
  enum class Read { Nothing, Block, Eot, Cancel, Escape, Bad, LinkLost };
  // What a complete block or EOT did to the transfer.
  enum class Outcome { Going, Finished, Failed, Refused };

 private:
  Read ReadBlock();
  Outcome OnEot();
  Outcome OnBlock();
  Outcome OnHeader();
  Outcome Cancel(const QByteArray& why);
  ztTransferResult Result(Outcome o);
  ztTransferResult OnError();
  ztTransferResult OnComplete(Outcome o);
  // "C" until the first data block of a file is in, NAK afterwards.
  void SendRequest();

  QString folder_;
  QByteArray stream_;  // the file being received
  uint8_t block_[1030] = {};
  int blockSize_ = 0;
  int blockFill_ = 0;
  int blockNumber_ = 0;
  bool inFile_ = false;     // a header was accepted and its EOT not yet seen
  bool sizeKnown_ = false;  // that header gave a size
  bool wroteFile_ = false;  // a file of this batch is written
  bool lastWasCan_ = false;
  bool heardSender_ = false;
  bool purging_ = false;     // dropping the rest of a refused block until the line is quiet
  bool recovering_ = false;  // since a refusal, until the next good block
  qint64 lastBlockStart_ = 0;
  qint64 lastHeardMs_ = 0;
  qint64 lastRequestMs_ = 0;
  int silences_ = 0;
  QString fileName_;
};

// Sends the file given as the transfer path as a batch of one.
class ztYModemSender : public ztTransferEngine {
 public:
  ztYModemSender(ztBytePort& port, const QString& file, ztClock& clock);
  bool Start() override;
  ztTransferResult Step() override;
  void Abort() override;

 private:
  // What a byte from the receiver did: Going/Finished/Failed end the step.
  enum class Next { Read, Going, Finished, Failed };
  Next OnByte(uint8_t c);
  Next OnAck();
  Next Fail(const QByteArray& why);
  Next Resend();
  Next SendHeader();
  void SendBlock();
  void NextBlock();
  void DropWaiting();
  // The line still holds output of ours back (the block's last copy).
  bool Held() const { return port_.PendingOutput() > 0; }
  static ztTransferResult Result(Next n);

  QByteArray stream_;
  uint8_t block_[1030] = {};
  int blockSize_ = 0;    // bytes of content in block_; 0 stands for EOT
  int blockNumber_ = 0;
  qint64 position_ = 0;  // next byte of the stream to send
  bool crcMode_ = true;
  bool awaitingStart_ = false;
  bool endOfBatch_ = false;  // the current block is the empty header
  bool lastWasCan_ = false;
  bool garbled_ = false;     // a byte that means nothing came; its sequel decides
  qint64 garbledMs_ = 0;
  qint64 lastEventMs_ = 0;   // last byte heard or block sent
  int silences_ = 0;
  uint8_t startChar_ = 0;
};
