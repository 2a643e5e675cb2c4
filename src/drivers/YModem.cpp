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

ztYModem::NameCheck ztYModem::ReceivedName(const QByteArray& headerName, QString& name) {
  QByteArray bare = SafeFileName(headerName);
  if (bare.isEmpty() || bare.startsWith('.')) return NameCheck::Invalid;
  for (char& c : bare) {
    if (uchar(c) < 0x20 || uchar(c) == 0x7F) c = '_';
  }
  name = ztText::FromWin1252(bare);
  if (QFile::encodeName(name).size() > kMaxNameBytes) return NameCheck::TooLong;
  return NameCheck::Usable;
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

ztYModemReceiver::ztYModemReceiver(ztBytePort& port, const QString& folder, ztClock& clock)
    : ztTransferEngine(port, clock), folder_(folder) {}

bool ztYModemReceiver::Start() {
  if (!folder_.endsWith('/')) folder_ += '/';
  path_ = folder_;
  lastHeardMs_ = clock_.NowMs();
  SendRequest();
  return true;
}

void ztYModemReceiver::Abort() {
  port_.DropHeldOutput();
  port_.WriteByte(CAN);
  port_.WriteByte(CAN);
  port_.WriteByteAndFlush(NAK);
}

void ztYModemReceiver::SendRequest() {
  port_.WriteByteAndFlush(inFile_ && blockNumber_ > 1 ? NAK : WANTCRC);
  lastRequestMs_ = clock_.NowMs();
}

ztYModemReceiver::Read ztYModemReceiver::ReadBlock() {
  for (int i = 0; i < kMaxStrayBytesPerStep; ++i) {
    uint8_t b;
    int r = port_.ReadByte(b);
    if (r < 0) return Read::LinkLost;
    if (r == 0) return Read::Nothing;
    lastHeardMs_ = clock_.NowMs();
    heardSender_ = true;
    if (blockFill_ == 0) {
      switch (b) {
        case SOH: blockSize_ = 128; break;
        case STX: blockSize_ = 1024; break;
        case EOT: lastWasCan_ = false; return Read::Eot;
        case CAN:
          // Only two in a row: one CAN is as likely a damaged byte.
          if (lastWasCan_) {
            lastWasCan_ = false;
            return Read::Cancel;
          }
          lastWasCan_ = true;
          continue;
        case ESC:
          // Right after a refusal it is more likely the rest of the refused block.
          if (!recovering_) return Read::Escape;
          [[fallthrough]];
        default:
          // Not the start of anything: a block whose first byte was damaged.
          lastWasCan_ = false;
          return Read::Bad;
      }
      lastWasCan_ = false;
    }
    block_[blockFill_++] = b;
    if (blockFill_ == 3 && block_[1] != uint8_t(255 - block_[2])) {
      blockFill_ = 0;
      error_ = "Wrong block sequence nr";
      return Read::Bad;
    }
    if (blockFill_ < blockSize_ + 5) continue;
    blockFill_ = 0;
    uint16_t crc = Crc16XModem(block_ + 3, blockSize_);
    if (crc != ((block_[3 + blockSize_] << 8) | block_[4 + blockSize_])) return Read::Bad;
    return Read::Block;
  }
  return Read::Nothing;
}

ztYModemReceiver::Outcome ztYModemReceiver::Cancel(const QByteArray& why) {
  port_.DropHeldOutput();
  port_.WriteByte(CAN);
  port_.WriteByteAndFlush(CAN);
  error_ = why;
  active_ = false;
  return Outcome::Failed;
}

ztTransferResult ztYModemReceiver::Result(Outcome o) {
  switch (o) {
    case Outcome::Finished: return ztTransferFinished;
    case Outcome::Failed: return ztTransferFailed;
    default: return ztTransferGoing;
  }
}

// A refused block or EOT: counted once a file has begun; the request for it
// goes out once the rest of what the sender sent has passed, so none of it is
// read as a block start or a cancel.
ztTransferResult ztYModemReceiver::OnError() {
  if (active_) ++errors_;
  if (errors_ > kMaxErrors) return Result(Cancel("To many protocol errors"));
  purging_ = true;
  recovering_ = true;
  lastWasCan_ = false;
  return ztTransferGoing;
}

ztTransferResult ztYModemReceiver::OnComplete(Outcome o) {
  silences_ = 0;
  if (o == Outcome::Refused) return OnError();
  errors_ = 0;
  recovering_ = false;
  return Result(o);
}

ztTransferResult ztYModemReceiver::Step() {
  const qint64 now = clock_.NowMs();
  if (purging_) {
    uint8_t b;
    int r = 0;
    for (int i = 0; i < kMaxStrayBytesPerStep && (r = port_.ReadByte(b)) == 1; ++i) lastHeardMs_ = now;
    if (r >= 0 && now - lastHeardMs_ < kQuietMs) return ztTransferGoing;
    purging_ = false;
    SendRequest();
    return ztTransferGoing;
  }
  switch (ReadBlock()) {
    case Read::Nothing:
      if (blockFill_ > 0) {
        // The rest of the block is not coming: a byte of it was lost.
        if (now - lastHeardMs_ < kBlockStallMs) return ztTransferGoing;
        blockFill_ = 0;
        return OnError();
      }
      // The line held our last request or answer until its time limit
      // dropped it: a request waits in its place (one at a time), so the
      // sender is asked as soon as the line flows again.
      if (port_.LastWriteDropped()) {
        SendRequest();
        return ztTransferGoing;
      }
      // Our request or answer may have been lost: ask again, a bounded number of times.
      if (now - std::max(lastHeardMs_, lastRequestMs_) < (heardSender_ ? kSilenceMs : kFirstSilenceMs))
        return ztTransferGoing;
      // The line still holds our last answer back: no reply can have come.
      if (port_.PendingOutput() > 0) {
        lastRequestMs_ = now;
        return ztTransferGoing;
      }
      if (++silences_ > kMaxSilences) return Result(Cancel("No answer from the sender"));
      SendRequest();
      return ztTransferGoing;
    case Read::Block: return OnComplete(OnBlock());
    case Read::Eot: return OnComplete(OnEot());
    case Read::Cancel:
      port_.DropHeldOutput();
      port_.WriteByteAndFlush(ACK);
      error_ = "Aborted by sender";
      active_ = false;
      return ztTransferFailed;
    case Read::Escape:
      port_.DropHeldOutput();
      port_.WriteByte(CAN);
      port_.WriteByteAndFlush(CAN);
      active_ = false;
      // A cancel halfway through a file, or before any file arrived, is no success.
      if (inFile_ || !wroteFile_) {
        error_ = "Aborted by sender";
        return ztTransferFailed;
      }
      return ztTransferFinished;
    case Read::Bad: return OnError();
    case Read::LinkLost:
      if (++errors_ > kMaxErrors) return Result(Cancel("To many protocol errors"));
      return ztTransferGoing;
  }
  return ztTransferGoing;
}

ztYModemReceiver::Outcome ztYModemReceiver::OnEot() {
  if (!inFile_) {
    // A repeated EOT (our ACK was lost) or a stray one: the file is written already.
    port_.WriteByte(ACK);
    SendRequest();
    return Outcome::Going;
  }
  // An EOT before the announced size arrived is line noise, not the end.
  if (sizeKnown_ && stream_.size() < total_) return Outcome::Refused;
  if (!sizeKnown_) {
    while (stream_.size() > lastBlockStart_ && uint8_t(stream_.back()) == SUB) stream_.chop(1);
  }
  QString path = FreePath(folder_, fileName_);
  QFile f(path);
  QByteArray error;
  if (path.isEmpty()) {
    error = "No free file name for " + ztText::ToWin1252(fileName_);
  } else if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    error = ztText::ToWin1252(f.errorString());
  } else if (f.write(stream_) != stream_.size() || !f.flush()) {
    error = ztText::ToWin1252(f.errorString());
    f.close();
    f.remove();
  }
  if (!error.isEmpty()) {
    error_ = error;
    stream_.clear();
    wantsAbort_ = true;
    return Outcome::Failed;
  }
  f.close();
  path_ = path;
  const QString saved = QFileInfo(path).fileName();
  notice_ = saved == fileName_ ? QString()
                               : QStringLiteral("%1 exists already: the received file is saved as %2").arg(fileName_, saved);
  stream_.clear();
  blockNumber_ = 0;
  done_ = 0;
  inFile_ = false;
  wroteFile_ = true;
  port_.WriteByte(ACK);
  SendRequest();
  return Outcome::Going;
}

ztYModemReceiver::Outcome ztYModemReceiver::OnBlock() {
  int number = block_[1];
  if (number != (blockNumber_ & 0xFF)) {
    if (inFile_ && number == ((blockNumber_ - 1) & 0xFF)) {
      // The sender missed our ACK and repeats the block we already have.
      if (blockNumber_ == 1) {
        port_.WriteByte(ACK);
        SendRequest();
      } else {
        port_.WriteByteAndFlush(ACK);
      }
      return Outcome::Going;
    }
    port_.WriteByteAndFlush(NAK);
    return Outcome::Going;
  }
  if (blockNumber_ == 0) {
    Outcome o = OnHeader();
    if (o != Outcome::Going) return o;
  } else {
    qint64 room = sizeKnown_ ? total_ - stream_.size() : qint64(blockSize_);
    int n = int(std::clamp<qint64>(room, 0, blockSize_));
    if (!sizeKnown_ && stream_.size() + n >= kMaxFileSize) return Cancel("File too large");
    lastBlockStart_ = stream_.size();
    stream_.append(reinterpret_cast<const char*>(block_ + 3), n);
    done_ += blockSize_;
    port_.WriteByteAndFlush(ACK);
  }
  ++blockNumber_;
  active_ = true;
  return Outcome::Going;
}

ztYModemReceiver::Outcome ztYModemReceiver::OnHeader() {
  const char* data = reinterpret_cast<const char*>(block_ + 3);
  if (data[0] == 0) {
    port_.WriteByteAndFlush(ACK);
    active_ = false;
    return Outcome::Finished;
  }
  int nameEnd = 0;
  while (nameEnd < blockSize_ && data[nameEnd] != 0) ++nameEnd;
  QByteArray headerName(data, nameEnd);
  // Senders squeeze a long name into the header without its NUL (and then
  // without a size): the name is the whole field, less any padding.
  if (nameEnd == blockSize_) {
    while (!headerName.isEmpty() && uchar(headerName.back()) == SUB) headerName.chop(1);
  }
  // Refused here, before any of the file is taken.
  QString name;
  switch (ReceivedName(headerName, name)) {
    case NameCheck::Invalid: return Cancel("Invalid file name");
    case NameCheck::TooLong: return Cancel("File name to long");
    case NameCheck::Usable: break;
  }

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

  fileName_ = name;
  path_ = folder_ + fileName_;
  total_ = qint64(size);
  done_ = 0;
  stream_.clear();
  lastBlockStart_ = 0;
  inFile_ = true;
  port_.WriteByte(ACK);
  SendRequest();
  return Outcome::Going;
}

// ---------------------------------------------------------------- sender

ztYModemSender::ztYModemSender(ztBytePort& port, const QString& file, ztClock& clock) : ztTransferEngine(port, clock) {
  path_ = file;
}

bool ztYModemSender::Start() {
  QFileInfo info(path_);
  if (info.exists() && !info.isFile()) {
    error_ = "Not a file: " + ztText::ToWin1252(path_);
    return false;
  }
  QFile f(path_);
  if (!f.open(QIODevice::ReadOnly)) {
    error_ = ztText::ToWin1252(f.errorString());
    return false;
  }
  if (f.size() >= kMaxFileSize) {
    error_ = "File too large";
    return false;
  }
  QByteArray data = f.readAll();
  if (f.error() != QFileDevice::NoError) {
    error_ = ztText::ToWin1252(f.errorString());
    return false;
  }
  stream_ = data;
  total_ = data.size();
  position_ = 0;
  awaitingStart_ = false;
  lastEventMs_ = clock_.NowMs();
  return true;
}

void ztYModemSender::Abort() {
  static const uint8_t kCancel[5] = {CAN, CAN, CAN, CAN, CAN};
  port_.DropHeldOutput();
  port_.WriteAndFlush(kCancel, 5);
}

ztTransferResult ztYModemSender::Result(Next n) {
  switch (n) {
    case Next::Finished: return ztTransferFinished;
    case Next::Failed: return ztTransferFailed;
    default: return ztTransferGoing;
  }
}

ztTransferResult ztYModemSender::Step() {
  const qint64 now = clock_.NowMs();
  int last = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    uint8_t c;
    last = port_.ReadByte(c);
    if (last != 1) break;
    lastEventMs_ = now;
    silences_ = 0;
    Next n = OnByte(c);
    if (n != Next::Read) return Result(n);
  }
  if (last < 0) {
    // The receiver has gone. Once the file's EOT was acknowledged it had the
    // whole file; only its answer to the end of the batch went unheard.
    if (endOfBatch_ && active_) {
      active_ = false;
      return ztTransferFinished;
    }
    return ztTransferFailed;
  }
  if (!active_) return ztTransferGoing;
  if (garbled_ && now - garbledMs_ >= kQuietMs) {
    // A damaged answer and nothing after it: send the block again.
    garbled_ = false;
    if (!awaitingStart_ && !Held()) {
      ++errors_;
      return Result(Resend());
    }
  }
  if (now - lastEventMs_ < kSenderSilenceMs) return ztTransferGoing;
  // Nothing heard for a while: our block or the receiver's answer was lost.
  lastEventMs_ = now;
  // Unless the line still holds our block back: then no answer can have come.
  if (Held()) return ztTransferGoing;
  if (++silences_ > kMaxSilences) return Result(Fail("No answer from the receiver"));
  if (awaitingStart_) {
    awaitingStart_ = false;
    SendBlock();
    return ztTransferGoing;
  }
  if (endOfBatch_) {
    // The receiver acknowledged the file's EOT and has gone quiet for good.
    active_ = false;
    return ztTransferFinished;
  }
  return Result(Resend());
}

ztYModemSender::Next ztYModemSender::Fail(const QByteArray& why) {
  error_ = why;
  if (active_) {
    // The receiver is in the middle of the batch: tell it, and nothing of
    // ours that the line still holds back comes after that.
    port_.DropHeldOutput();
    port_.WriteByte(CAN);
    port_.WriteByteAndFlush(CAN);
    active_ = false;
  }
  return Next::Failed;
}

void ztYModemSender::DropWaiting() {
  uint8_t b;
  for (int i = 0; i < kMaxStrayBytesPerStep && port_.ReadByte(b) == 1; ++i) {
  }
}

ztYModemSender::Next ztYModemSender::SendHeader() {
  QByteArray name = ztText::ToWin1252(QFileInfo(path_).fileName().toLower());
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, total_);
  int length = int(name.size()) + 1 + int(end - digits);
  if (length > 128) return Fail("File name to long");
  std::memset(block_, 0, 1024);
  std::memcpy(block_, name.constData(), size_t(name.size()));
  std::memcpy(block_ + name.size() + 1, digits, size_t(end - digits));
  blockSize_ = length;
  blockNumber_ = 0;
  endOfBatch_ = false;
  SendBlock();
  active_ = true;
  return Next::Going;
}

ztYModemSender::Next ztYModemSender::OnByte(uint8_t c) {
  if (!active_) {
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
    // More start characters waiting are repeats of this one (a receiver that
    // waited for us); answering each with the header would confuse it.
    DropWaiting();
    return SendHeader();
  }
  if (garbled_) {
    garbled_ = false;
    // A header or an EOT is answered with ACK and the start character; a
    // damaged byte right before the start character was that ACK.
    bool ackThenStart = (blockNumber_ == 0 && !endOfBatch_) || blockSize_ == 0;
    if (!awaitingStart_ && ackThenStart && c == startChar_) {
      Next n = OnAck();
      if (n == Next::Finished || n == Next::Failed) return n;
    }
  }
  if (c == CAN) {
    if (lastWasCan_) return Fail(awaitingStart_ ? "File not accepted" : "Aborted by receiver");
    lastWasCan_ = true;
    return Next::Read;
  }
  lastWasCan_ = false;
  if (awaitingStart_) {
    if (c == startChar_ || c == WANTCRC || c == NAK) {
      // The block after a header or an EOT goes out only now: a receiver may
      // drop what came before its start character.
      awaitingStart_ = false;
      SendBlock();
      return Next::Going;
    }
    if (c == ACK) return Next::Read;  // a repeated ACK
    if (++errors_ > kMaxErrors) return Fail("File not accepted");
    return Next::Read;
  }
  if (c == ACK) return OnAck();
  // A request for the block while the line still holds its last copy back:
  // that copy is the answer, and the request no refusal.
  if (c == WANTCRC) {
    if (!crcMode_) {
      crcMode_ = true;
      return Held() ? Next::Read : Resend();
    }
    if (Held()) return Next::Read;
    // The receiver asks again for the block it has not got, the header and
    // the end of the batch included.
    ++errors_;
    DropWaiting();
    return Resend();
  }
  if (c == NAK) {
    if (Held()) return Next::Read;
    ++errors_;
    return Resend();
  }
  // A damaged answer: what follows it, or the quiet after it, tells what it was.
  garbled_ = true;
  garbledMs_ = clock_.NowMs();
  return Next::Read;
}

ztYModemSender::Next ztYModemSender::OnAck() {
  if (endOfBatch_) {
    active_ = false;
    return Next::Finished;
  }
  if (blockNumber_ == 0 || blockSize_ == 0)
    awaitingStart_ = true;
  else
    done_ += blockSize_;
  ++blockNumber_;
  errors_ = 0;
  if (blockSize_ > 0) {
    NextBlock();
  } else {
    blockNumber_ = 0;
    std::memset(block_, 0, 128);
    blockSize_ = 128;
    endOfBatch_ = true;
  }
  if (awaitingStart_) return Next::Going;
  SendBlock();
  return Next::Going;
}

ztYModemSender::Next ztYModemSender::Resend() {
  if (errors_ > kMaxErrors) return Fail("To many protocol errors");
  SendBlock();
  return Next::Going;
}

void ztYModemSender::NextBlock() {
  int n = int(std::min<qint64>(1024, stream_.size() - position_));
  if (n > 0) std::memcpy(block_, stream_.constData() + position_, size_t(n));
  position_ += n;
  blockSize_ = n;
}

void ztYModemSender::SendBlock() {
  lastEventMs_ = clock_.NowMs();
  int n = std::min(blockSize_, 1024);
  if (n <= 0) {
    port_.WriteByteAndFlush(EOT);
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
    port_.WriteAndFlush(out, 1029);
  } else {
    out[1027] = ByteChecksum(out + 3, 1024);
    port_.WriteAndFlush(out, 1028);
  }
}

std::unique_ptr<ztTransferEngine> ztMakeYModemReceiver(ztBytePort& port, const QString& folder, ztClock& clock) {
  return std::make_unique<ztYModemReceiver>(port, folder, clock);
}

std::unique_ptr<ztTransferEngine> ztMakeYModemSender(ztBytePort& port, const QString& file, ztClock& clock) {
  return std::make_unique<ztYModemSender>(port, file, clock);
}
