#include "drivers/YModem.h"

#include "common/TextUtil.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

using namespace ztYModem;

namespace {

// A step never reads more than this many stray bytes, so a babbling line
// cannot hold up the pump.
constexpr int kMaxStrayBytesPerStep = 4096;
constexpr int kMaxErrors = 5;

}  // namespace

uint16_t ztYModem::Crc16XModem(const uint8_t* data, int length) {
  uint16_t crc = 0;
  for (int i = 0; i < length; ++i) {
    crc ^= uint16_t(data[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

uint8_t ztYModem::ByteChecksum(const uint8_t* data, int length) {
  uint8_t sum = 0;
  for (int i = 0; i < length; ++i) sum = uint8_t(sum + data[i]);
  return sum;
}

QByteArray ztYModem::SafeFileName(const QByteArray& received) {
  QByteArray name = received.mid(std::max(received.lastIndexOf('/'), received.lastIndexOf('\\')) + 1);
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(uchar(name[0]))) name = name.mid(2);
  if (name.isEmpty() || name == "." || name == "..") return {};
  return name;
}

QString ztYModem::FreePath(const QString& folder, const QString& name) {
  auto taken = [](const QString& p) {
    QFileInfo fi(p);
    return fi.exists() || fi.isSymLink();
  };
  QString dir = folder.endsWith('/') ? folder : folder + '/';
  if (!taken(dir + name)) return dir + name;
  int dot = name.lastIndexOf('.');
  QString base = dot > 0 ? name.left(dot) : name;
  QString ext = dot > 0 ? name.mid(dot) : QString();
  for (int i = 1; i < 100000; ++i) {
    QString p = dir + base + QStringLiteral(" (%1)").arg(i) + ext;
    if (!taken(p)) return p;
  }
  return {};
}

// ---------------------------------------------------------------- receiver

bool ztYModemReceiver::Start() {
  folder_ = drv_.TransferPath;
  if (!folder_.endsWith('/')) folder_ += '/';
  drv_.TransferPath = folder_;
  drv_.WriteByteAndFlush(WANTCRC);
  return true;
}

void ztYModemReceiver::Abort() {
  drv_.WriteByte(CAN);
  drv_.WriteByte(CAN);
  drv_.WriteByteAndFlush(NAK);
}

int ztYModemReceiver::ReadBlock() {
  for (int stray = 0; stray < kMaxStrayBytesPerStep;) {
    uint8_t b;
    int r = drv_.ReadByte(b);
    if (r != 1) return r;
    if (blockFill_ == 0) {
      blockSize_ = 0;
      switch (b) {
        case SOH: blockSize_ = 128; break;
        case STX: blockSize_ = 1024; break;
        case EOT: return 1;
        case CAN:
          if (block_[0] == CAN) {
            blockSize_ = -1;
            return 1;
          }
          block_[0] = CAN;
          ++stray;
          continue;
        case ESC: return 2;
        default: ++stray; continue;
      }
    }
    block_[blockFill_++] = b;
    if (blockFill_ < blockSize_ + 5) continue;
    blockFill_ = 0;
    if (block_[1] != uint8_t(255 - block_[2])) {
      drv_.LastError = "Wrong block sequence nr";
      return -1;
    }
    uint16_t crc = Crc16XModem(block_ + 3, blockSize_);
    if (crc != ((block_[3 + blockSize_] << 8) | block_[4 + blockSize_])) return -1;
    return 1;
  }
  return 0;
}

int ztYModemReceiver::Cancel(const QByteArray& why) {
  drv_.WriteByte(CAN);
  drv_.WriteByteAndFlush(CAN);
  drv_.LastError = why;
  drv_.TransferActive = false;
  return -1;
}

// Bytes already waiting belong to the block just refused; reading them as
// the start of a new block would only make a second error.
void ztYModemReceiver::DropWaiting() {
  uint8_t b;
  for (int i = 0; i < kMaxStrayBytesPerStep && drv_.ReadByte(b) == 1; ++i) {
  }
}

int ztYModemReceiver::Step() {
  int r = ReadBlock();
  if (r == 1) {
    if (blockSize_ < 0) {
      drv_.WriteByteAndFlush(ACK);
      drv_.LastError = "Aborted by sender";
      drv_.TransferActive = false;
      return -1;
    }
    r = blockSize_ == 0 ? OnEot() : OnBlock();
    if (r != -2) {
      drv_.ErrorCount = 0;
      return r;
    }
  } else if (r == 2) {
    drv_.WriteByte(CAN);
    drv_.WriteByteAndFlush(CAN);
    drv_.TransferActive = false;
    // A cancel halfway through a file, or before any file arrived, is no success.
    if (inFile_ || !wroteFile_) {
      drv_.LastError = "Aborted by sender";
      return -1;
    }
    return 1;
  } else if (r == 0) {
    return 0;
  }
  if (drv_.TransferActive) ++drv_.ErrorCount;
  if (drv_.ErrorCount > kMaxErrors) return Cancel("To many protocol errors");
  DropWaiting();
  drv_.WriteByteAndFlush(WANTCRC);
  return 0;
}

int ztYModemReceiver::OnEot() {
  if (!inFile_) {
    // A repeated EOT (our ACK was lost) or a stray one: the file is written already.
    drv_.WriteByte(ACK);
    drv_.WriteByteAndFlush(WANTCRC);
    return 0;
  }
  QByteArray& data = drv_.TransferStream;
  // An EOT before the announced size arrived is line noise, not the end.
  if (sizeKnown_ && data.size() < drv_.TotalSize) return -2;
  if (!sizeKnown_) {
    while (data.size() > lastBlockStart_ && uint8_t(data.back()) == SUB) data.chop(1);
  }
  QString path = FreePath(folder_, fileName_);
  QFile f(path);
  QByteArray error;
  if (path.isEmpty()) {
    error = "No free file name for " + ztText::ToWin1252(fileName_);
  } else if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    error = ztText::ToWin1252(f.errorString());
  } else if (f.write(data) != data.size() || !f.flush()) {
    error = ztText::ToWin1252(f.errorString());
    f.close();
    f.remove();
  }
  if (!error.isEmpty()) {
    drv_.LastError = error;
    // Abort as the owner would, short of freeing this engine while it runs.
    Abort();
    drv_.EndTransfer();
    drv_.TransferActive = false;
    drv_.TransferStream.clear();
    return -1;
  }
  f.close();
  drv_.TransferPath = path;
  data.clear();
  blockNumber_ = 0;
  drv_.Done = 0;
  inFile_ = false;
  wroteFile_ = true;
  drv_.WriteByte(ACK);
  drv_.WriteByteAndFlush(WANTCRC);
  return 0;
}

int ztYModemReceiver::OnBlock() {
  int number = block_[1];
  if (number != (blockNumber_ & 0xFF)) {
    if (inFile_ && number == ((blockNumber_ - 1) & 0xFF)) {
      // The sender missed our ACK and repeats the block we already have.
      if (blockNumber_ == 1) {
        drv_.WriteByte(ACK);
        drv_.WriteByteAndFlush(WANTCRC);
      } else {
        drv_.WriteByteAndFlush(ACK);
      }
      return 0;
    }
    drv_.WriteByteAndFlush(NAK);
    return 0;
  }
  if (blockNumber_ == 0) {
    int r = OnHeader();
    if (r != 0) return r;
  } else {
    QByteArray& data = drv_.TransferStream;
    qint64 room = sizeKnown_ ? drv_.TotalSize - data.size() : qint64(blockSize_);
    int n = int(std::clamp<qint64>(room, 0, blockSize_));
    if (!sizeKnown_ && data.size() + n >= kMaxFileSize) return Cancel("File too large");
    lastBlockStart_ = data.size();
    data.append(reinterpret_cast<const char*>(block_ + 3), n);
    drv_.Done += blockSize_;
    drv_.WriteByteAndFlush(ACK);
  }
  ++blockNumber_;
  drv_.TransferActive = true;
  return 0;
}

int ztYModemReceiver::OnHeader() {
  const char* data = reinterpret_cast<const char*>(block_ + 3);
  if (data[0] == 0) {
    drv_.WriteByteAndFlush(ACK);
    drv_.TransferActive = false;
    return 1;
  }
  int nameEnd = 0;
  while (nameEnd < blockSize_ && data[nameEnd] != 0) ++nameEnd;
  QByteArray name = SafeFileName(QByteArray(data, std::min(nameEnd, 256)));
  if (name.isEmpty()) return Cancel("Invalid file name");

  // The size: leading digits of at most 16 characters, ending at a blank.
  const char* digits = data + std::min(nameEnd + 1, blockSize_);
  const char* end = std::min(digits + 16, data + blockSize_);
  const char* blank = std::find(digits, end, ' ');
  unsigned long long size = 0;
  auto [stop, ec] = std::from_chars(digits, blank, size);  // unsigned: no sign accepted
  sizeKnown_ = ec == std::errc() && stop > digits;
  if (ec == std::errc::result_out_of_range || (sizeKnown_ && size >= quint64(kMaxFileSize)))
    return Cancel("File too large");
  if (!sizeKnown_) size = 0;

  fileName_ = ztText::FromWin1252(name);
  drv_.TransferPath = folder_ + fileName_;
  drv_.TotalSize = qint64(size);
  drv_.Done = 0;
  drv_.TransferStream.clear();
  lastBlockStart_ = 0;
  inFile_ = true;
  drv_.WriteByte(ACK);
  drv_.WriteByteAndFlush(WANTCRC);
  return 0;
}

// ---------------------------------------------------------------- sender

bool ztYModemSender::Start() {
  QFileInfo info(drv_.TransferPath);
  if (info.exists() && !info.isFile()) {
    drv_.LastError = "Not a file: " + ztText::ToWin1252(drv_.TransferPath);
    return false;
  }
  QFile f(drv_.TransferPath);
  if (!f.open(QIODevice::ReadOnly)) {
    drv_.LastError = ztText::ToWin1252(f.errorString());
    return false;
  }
  if (f.size() >= kMaxFileSize) {
    drv_.LastError = "File too large";
    return false;
  }
  QByteArray data = f.readAll();
  if (f.error() != QFileDevice::NoError) {
    drv_.LastError = ztText::ToWin1252(f.errorString());
    return false;
  }
  drv_.TransferStream = data;
  drv_.TotalSize = data.size();
  position_ = 0;
  awaitingStart_ = false;
  return true;
}

void ztYModemSender::Abort() {
  static const uint8_t kCancel[5] = {CAN, CAN, CAN, CAN, CAN};
  drv_.WriteAndFlush(kCancel, 5);
}

int ztYModemSender::Step() {
  int last = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    uint8_t c;
    last = drv_.ReadByte(c);
    if (last != 1) continue;
    int r = OnByte(c);
    if (r != 2) return r;
  }
  return last == -1 ? -1 : 0;
}

int ztYModemSender::Fail(const QByteArray& why) {
  drv_.LastError = why;
  if (drv_.TransferActive) {
    // The receiver is in the middle of the batch: tell it.
    drv_.WriteByte(CAN);
    drv_.WriteByteAndFlush(CAN);
    drv_.TransferActive = false;
  }
  return -1;
}

// 2 goes on with the next byte; otherwise the result of the step.
int ztYModemSender::OnByte(uint8_t c) {
  if (awaitingStart_) {
    if (c != startChar_) return Fail("File not accepted");
    awaitingStart_ = false;
    // The block after a header or an EOT goes out only now: a receiver may
    // drop what came before its start character.
    return Resend();
  }
  if (!drv_.TransferActive) {
    if (c == WANTCRC) {
      crcMode_ = true;
    } else if (c == NAK) {
      crcMode_ = false;
    } else if (c == ESC) {
      return Fail("Aborted by receiver");
    } else {
      return Fail("None supported mode");
    }
    startChar_ = c;
    QByteArray name = ztText::ToWin1252(QFileInfo(drv_.TransferPath).fileName().toLower());
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, drv_.TotalSize);
    int length = int(name.size()) + 1 + int(end - digits);
    if (length > 128) return Fail("File name to long");
    std::memset(block_, 0, 1024);
    std::memcpy(block_, name.constData(), size_t(name.size()));
    std::memcpy(block_ + name.size() + 1, digits, size_t(end - digits));
    blockSize_ = length;
    blockNumber_ = 0;
    endOfBatch_ = false;
    SendBlock();
    drv_.TransferActive = true;
    return 0;
  }
  if (c == ACK) {
    if (endOfBatch_) return 1;
    if (blockNumber_ == 0 || blockSize_ == 0)
      awaitingStart_ = true;
    else
      drv_.Done += blockSize_;
    ++blockNumber_;
    drv_.ErrorCount = 0;
    if (blockSize_ > 0) {
      NextBlock();
    } else {
      blockNumber_ = 0;
      std::memset(block_, 0, 128);
      blockSize_ = 128;
      endOfBatch_ = true;
    }
    if (awaitingStart_) return 0;
    SendBlock();
    return 0;
  }
  if (c == WANTCRC) {
    if (!crcMode_) {
      crcMode_ = true;
      return Resend();
    }
    // The receiver's "C" right after a header is not a refusal. Early in
    // the file one more may still come; a second one while block 1 waits
    // for its ACK means the receiver did not get it (lrzsz asks with "C"
    // until the first block is in).
    if (blockNumber_ == 0) return 0;
    if (blockNumber_ == 1 && !ignoredC_) {
      ignoredC_ = true;
      return 0;
    }
    ++drv_.ErrorCount;
    uint8_t b;
    for (int i = 0; i < kMaxStrayBytesPerStep && drv_.ReadByte(b) == 1; ++i) {
    }
    return Resend();
  }
  ++drv_.ErrorCount;
  return Resend();
}

int ztYModemSender::Resend() {
  if (drv_.ErrorCount > kMaxErrors) return Fail("To many protocol errors");
  SendBlock();
  return 0;
}

void ztYModemSender::NextBlock() {
  const QByteArray& data = drv_.TransferStream;
  int n = int(std::min<qint64>(1024, data.size() - position_));
  if (n > 0) std::memcpy(block_, data.constData() + position_, size_t(n));
  position_ += n;
  blockSize_ = n;
}

void ztYModemSender::SendBlock() {
  int n = std::min(blockSize_, 1024);
  if (n <= 0) {
    drv_.WriteByteAndFlush(EOT);
    return;
  }
  uint8_t out[1029];
  out[0] = STX;
  out[1] = uint8_t(blockNumber_ & 0xFF);
  out[2] = uint8_t(255 - out[1]);
  std::memcpy(out + 3, block_, size_t(n));
  std::memset(out + 3 + n, SUB, size_t(1024 - n));
  if (crcMode_) {
    uint16_t crc = Crc16XModem(out + 3, 1024);
    out[1027] = uint8_t(crc >> 8);
    out[1028] = uint8_t(crc & 0xFF);
    drv_.WriteAndFlush(out, 1029);
  } else {
    out[1027] = ByteChecksum(out + 3, 1024);
    drv_.WriteAndFlush(out, 1028);
  }
}

std::unique_ptr<ztTransferEngine> ztMakeYModemReceiver(ztDriver& driver) {
  return std::make_unique<ztYModemReceiver>(driver);
}

std::unique_ptr<ztTransferEngine> ztMakeYModemSender(ztDriver& driver) {
  return std::make_unique<ztYModemSender>(driver);
}
