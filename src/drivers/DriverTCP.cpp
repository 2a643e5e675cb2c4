#include "drivers/DriverTCP.h"

#include <QDateTime>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace ztTcp {

namespace {

struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  int sysErr = 0;  // errno of the lookup's thread, for EAI_SYSTEM
  addrinfo* res = nullptr;
  std::string host, service;
};

qint64 SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool Resolve(const QByteArray& host, int port, int timeoutMs, std::vector<Address>& out, QByteArray* why) {
  out.clear();
  auto fail = [why](const QByteArray& text) {
    if (why) *why = text;
    return false;
  };
  if (host.isEmpty()) return fail("no host name");
  if (host.contains('\0')) return fail("the host name holds a NUL character");
  if (port < 0 || port > 65535) return fail("the port is out of range");
  auto job = std::make_shared<Lookup>();
  job->host = host.toStdString();
  job->service = std::to_string(port);
  try {
    // getaddrinfo has no time limit of its own; a lookup that hangs is left
    // to finish on its own thread instead of freezing the user interface.
    std::thread([job] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      const int rc = getaddrinfo(job->host.c_str(), job->service.c_str(), &hints, &res);
      const int sysErr = errno;
      if (rc != 0) res = nullptr;
      std::lock_guard<std::mutex> lock(job->m);
      job->rc = rc;
      job->sysErr = sysErr;
      if (job->abandoned) {
        if (res) freeaddrinfo(res);
      } else {
        job->res = res;
      }
      job->done = true;
      job->cv.notify_all();
    }).detach();
  } catch (...) {
    return fail("the name lookup could not start");
  }
  std::unique_lock<std::mutex> lock(job->m);
  if (!job->cv.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), [&] { return job->done; })) {
    job->abandoned = true;
    return fail("the name lookup did not answer in time");
  }
  if (job->rc != 0) return fail(job->rc == EAI_SYSTEM ? std::strerror(job->sysErr) : gai_strerror(job->rc));
  for (addrinfo* a = job->res; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address ad;
    std::memcpy(&ad.addr, a->ai_addr, a->ai_addrlen);
    ad.len = a->ai_addrlen;
    ad.family = a->ai_family;
    out.push_back(ad);
  }
  if (job->res) freeaddrinfo(job->res);
  job->res = nullptr;
  return !out.empty() || fail("the host has no IPv4 or IPv6 address");
}

int ConnectFirst(const std::vector<Address>& addrs, int perAddressMs, int totalMs, QByteArray* why) {
  const qint64 deadline = SteadyMs() + std::max(0, totalMs);
  int lastErr = 0;
  for (const Address& a : addrs) {
    if (a.family != AF_INET && a.family != AF_INET6) continue;
    qint64 left = deadline - SteadyMs();
    if (left <= 0) break;
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    // Closing resets the connection at once; dead peers are noticed by probes.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    int on = 1, idle = 10, interval = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    // The driver gathers its own output (flush at 1029 bytes or after 50 ms);
    // Nagle on top of that would hold a last small segment for a delayed ACK.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    if (rc == 0) return fd;
    lastErr = errno;
    if (errno == EINPROGRESS || errno == EINTR) {
      qint64 until = SteadyMs() + std::min<qint64>(left, std::max(0, perAddressMs));
      for (;;) {
        qint64 wait = until - SteadyMs();
        if (wait < 0) wait = 0;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, int(wait));
        if (n < 0 && errno == EINTR) continue;
        lastErr = n == 0 ? ETIMEDOUT : errno;
        if (n > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
          lastErr = err;
        }
        break;
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  // No address tried before the time ran out counts as a time-out too.
  if (lastErr == 0 && !addrs.empty()) lastErr = ETIMEDOUT;
  if (why) *why = lastErr ? QByteArray(std::strerror(lastErr)) : QByteArray("no address to connect to");
  return -1;
}

}  // namespace ztTcp

namespace {

// Whether raw bytes of an encrypted link read as a line of text sent in the
// clear: printable ASCII up to a line end, or up to the end of the data once
// nothing more can come. Partial: printable so far, the line end may follow.
enum class Clear { No, Line, Partial };
constexpr int kMaxClearLine = 256;

Clear ClearLine(const QByteArray& raw, bool ended) {
  qsizetype i = 0;
  for (; i < raw.size() && i < kMaxClearLine; ++i) {
    const auto c = uint8_t(raw[i]);
    if (c == '\r' || c == '\n') return i > 0 ? Clear::Line : Clear::No;
    if (c < 0x20 || c > 0x7E) return Clear::No;
  }
  if (i == 0 || i == kMaxClearLine) return Clear::No;
  return ended ? Clear::Line : Clear::Partial;
}

// The bytes up to the first line end.
QByteArray FirstLine(const QByteArray& raw) {
  qsizetype end = 0;
  while (end < raw.size() && raw[end] != '\r' && raw[end] != '\n') ++end;
  return raw.left(end);
}

}  // namespace

ztDriverTCP::ztDriverTCP(const QByteArray& host, int port, const QByteArray& serialNumber, const QByteArray& user,
                         const QByteArray& password, bool encryptionRequired, int command, int size,
                         const QByteArray& loginSuffix, const QByteArray& keyText, double expectedLinkTime)
    : host_(host),
      port_(port),
      serialNumber_(serialNumber),
      user_(user),
      password_(password),
      command_(command),
      size_(size),
      encryptionRequired_(encryptionRequired),
      loginSuffix_(loginSuffix),
      expectedLinkTime_(expectedLinkTime),
      status_(command) {
  if (command == ztTunnel::kCmdSecureTunnel) {
    encryptionRequired_ = false;
    // A short or malformed key text gives no key at all (the link fails when
    // encryption would start) rather than a predictable all-zero key.
    keyValid_ = ztLinkCipher::KeyFromHex(keyText, key_) && aes_.SetKey(key_);
  }
}

ztDriverTCP::~ztDriverTCP() {
  if (open_) ztDriverTCP::Close();
  if (fd_ >= 0) ::close(fd_);
}

double ztDriverTCP::LocalNowDays() {
  QDateTime now = QDateTime::currentDateTime();
  return double(QDate(1899, 12, 30).daysTo(now.date())) + now.time().msecsSinceStartOfDay() / 86400000.0;
}

bool ztDriverTCP::Open() {
  if (open_) return true;
  std::vector<ztTcp::Address> addrs;
  int fd = -1;
  QByteArray why;
  if (ztTcp::Resolve(host_, port_, resolveMs_, addrs, &why))
    fd = ztTcp::ConnectFirst(addrs, perAddressMs_, totalConnectMs_, &why);
  if (fd < 0) {
    // The system's reason tells a refused port from a host that is not there.
    LastError = "Failed to connect to " + host_ + " on TCP-port " + QByteArray::number(port_) + ": " + why;
    return false;
  }
  fd_ = fd;
  rxCount_ = rxHead_ = 0;
  txCount_ = 0;
  outQ_.clear();
  peerClosed_ = lost_ = sendFailed_ = lossReported_ = false;
  decoder_.Reset();
  status_.Reset();
  refusal_.clear();
  subMs_ = -1;
  const qint64 now = clock_->NowMs();
  lastFlushMs_ = now;
  lastSendProgressMs_ = now;
  if (!serialNumber_.isEmpty()) openMs_ = now;
  // A secure tunnel without a usable expected time counts down from now.
  linkTime_ = expectedLinkTime_;
  if (!(std::isfinite(linkTime_) && linkTime_ > 0)) linkTime_ = localNow_();
  open_ = true;
  return true;
}

void ztDriverTCP::Close() {
  if (open_ && fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  fd_ = -1;
  rxCount_ = rxHead_ = 0;
  outQ_.clear();
  loginSent_ = false;
  encryptionOn_ = false;
  ackSeen_ = false;
  linkSeen_ = false;
  subMs_ = -1;
  ztDriver::Close();
}

void ztDriverTCP::LoseLink(const QByteArray& why) {
  if (!lost_) LastError = why;
  lost_ = true;
  outQ_.clear();
  txCount_ = 0;
}

int ztDriverTCP::RecvSome(uint8_t* buf, int max) {
  if (fd_ < 0 || max <= 0 || peerClosed_) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size_t(max), 0);
    if (n > 0) return int(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // Closed by the peer, or the receive failed. The text is this end's own,
    // not whatever failed before; a loss already told stays as it was. A
    // server that refused the login in its last line hung up for that reason.
    closeText_ = n == 0 ? QByteArray("Connection closed by the peer")
                        : "Connection lost: " + QByteArray(std::strerror(errno));
    if (!lost_) LastError = !linked_ && !refusal_.isEmpty() ? refusal_ : closeText_;
    peerClosed_ = true;
    return 0;
  }
}

void ztDriverTCP::SendQueued() {
  while (!outQ_.isEmpty() && fd_ >= 0 && !lost_) {
    ssize_t n = ::send(fd_, outQ_.constData(), size_t(outQ_.size()), MSG_NOSIGNAL);
    if (n > 0) {
      outQ_.remove(0, qsizetype(n));
      lastSendProgressMs_ = clock_->NowMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The socket is dead, but what the peer sent before may still wait in
    // it: the loss is told once that has been read (see Poll).
    sendFailed_ = true;
    LoseLink("Connection lost: " + QByteArray(std::strerror(errno)));
  }
}

void ztDriverTCP::AppendReceived(const uint8_t* data, int count) {
  if (rxHead_ + rxCount_ + count > kBufferSize) {
    std::memmove(rx_, rx_ + rxHead_, size_t(rxCount_));
    rxHead_ = 0;
  }
  std::memcpy(rx_ + rxHead_ + rxCount_, data, size_t(count));
  rxCount_ += count;
}

void ztDriverTCP::DropReceived(int count) {
  rxHead_ += count;
  rxCount_ -= count;
  if (rxCount_ == 0) rxHead_ = 0;
}

int ztDriverTCP::Poll() {
  if (!open_) return -1;
  int r = PollOnce();
  if (r == -1) lossReported_ = true;
  return r;
}

int ztDriverTCP::PollOnce() {
  if (!lost_) {
    SendQueued();
    const qint64 now = clock_->NowMs();
    // Gathered output waits at most 50 ms; a clock that went backwards flushes too.
    if (txCount_ == kBufferSize || now < lastFlushMs_ || now - lastFlushMs_ > kFlushMs) Flush();
    if (!outQ_.isEmpty() && now - lastSendProgressMs_ > stallMs_)
      LoseLink("Connection lost: the peer does not take any more data");
  }
  // A peer that stopped reading may still be sending: its loss is told as
  // soon as the bytes already taken in are delivered. After a failed send
  // the socket is read on until it has nothing more, so that what the
  // logger sent before it hung up is not dropped.
  if (lost_ && !sendFailed_) return rxCount_ > 0 ? 1 : -1;
  int r = encryptionOn_ ? ReadEncryptedBlock() : ReceivePlain();
  if (lost_ && r == 0) return -1;
  return r;
}

int ztDriverTCP::ReadyDescriptor() const {
  // Only a quiet, linked connection can wait for the socket alone: output
  // held back, queued output, the login and the link status (the secure
  // tunnel's countdown changes by the second) all need the polls.
  if (!open_ || fd_ < 0 || lost_ || peerClosed_ || !loginSent_ || !linked_ || subMs_ >= 0) return -1;
  if (txCount_ > 0 || !outQ_.isEmpty() || rxCount_ > 0 || decoder_.HasBlock()) return -1;
  return fd_;
}

int ztDriverTCP::ReceivePlain() {
  while (rxCount_ < kBufferSize && !peerClosed_) {
    if (rxHead_ + rxCount_ == kBufferSize) {
      std::memmove(rx_, rx_ + rxHead_, size_t(rxCount_));
      rxHead_ = 0;
    }
    int n = RecvSome(rx_ + rxHead_ + rxCount_, kBufferSize - rxHead_ - rxCount_);
    if (n <= 0) break;
    rxCount_ += n;
  }
  if (peerClosed_ && rxCount_ == 0) return -1;
  return rxCount_ > 0 ? 1 : 0;
}

int ztDriverTCP::ReadEncryptedBlock() {
  constexpr int kB = ztLinkCipher::kBlock;
  if (rxCount_ > kBufferSize - kB) return 1;
  // The socket is read only when the decoder lacks the blocks that fill the
  // receive buffer, and then for all it has (up to kMaxPendingWire): most
  // polls of a bulk transfer decode without a system call.
  const int room = kBufferSize - rxCount_;
  const int need = (room + ztLinkCipher::kPayload - 1) / ztLinkCipher::kPayload * kB;
  if (decoder_.Pending() < need) {
    while (!peerClosed_ && decoder_.Pending() < kMaxPendingWire) {
      uint8_t buf[16384];
      const int want = std::min<int>(int(sizeof buf), kMaxPendingWire - decoder_.Pending());
      int n = RecvSome(buf, want);
      if (n <= 0) break;
      decoder_.Feed(buf, n);
      if (n < want) break;  // the socket has nothing more just now
    }
  }
  bool decoded = false;
  // A refusal comes as plain text; a short one need not fill a block. A
  // secure tunnel's logger may refuse right after the SUB byte, so the
  // first block of a new encrypted stream is looked at too.
  const bool clearMayCome = !linked_ || !blockDecoded_;
  for (;;) {
    if (clearMayCome && decoder_.Pending() >= 5 && decoder_.PeekRaw(5) == "ERROR" &&
        (decoder_.HasBlock() || peerClosed_ || decoder_.PeekRaw(decoder_.Pending()).contains('\r'))) {
      FailErrorBlock();
      return -1;
    }
    // Any other readable line the server sent in the clear and hung up
    // after can never make a block: it is the server's last word.
    if (clearMayCome && peerClosed_ && !decoder_.HasBlock() && decoder_.Pending() > 0 &&
        ClearLine(decoder_.PeekRaw(kMaxClearLine), true) == Clear::Line) {
      if (decoded) break;
      FailErrorBlock();
      return -1;
    }
    // A whole refusal line in the clear is the server's answer however
    // short: it need not fill a block, and the server need not hang up.
    if (clearMayCome && !decoder_.HasBlock() && decoder_.Pending() > 0) {
      const QByteArray raw = decoder_.PeekRaw(decoder_.Pending());
      if (ClearLine(raw, false) == Clear::Line && ztTunnel::IsRefusal(FirstLine(raw))) {
        if (decoded) break;
        FailErrorBlock();
        return -1;
      }
    }
    if (!decoder_.HasBlock() || rxCount_ > kBufferSize - kB) break;
    // Bytes that read as a line of text but do not decode as a block of
    // text are the server's words in the clear; the rest of such a line may
    // be on its way. About one block in two hundred reads as a short line
    // once enciphered, and a logger's first block after the SUB may hold
    // any bytes: there only a refusal counts.
    if (clearMayCome) {
      const QByteArray raw = decoder_.PeekRaw(kMaxClearLine);
      const Clear clear = ClearLine(raw, peerClosed_);
      const bool mayBeLoggerData = linked_ && !ztTunnel::IsRefusal(FirstLine(raw));
      if (clear != Clear::No && !mayBeLoggerData && !decoder_.NextLooksLikeText(aes_)) {
        if (decoded || clear == Clear::Partial) break;
        FailErrorBlock();
        return -1;
      }
    }
    uint8_t payload[ztLinkCipher::kPayload];
    int n = 0;
    QByteArray error;
    if (decoder_.Next(aes_, payload, &n, error) != ztLinkCipher::BlockDecoder::kBlockOk) {
      // What came before the bad block is delivered first.
      if (decoded) break;
      LoseLink(error);
      return -1;
    }
    AppendReceived(payload, n);
    decoded = true;
    blockDecoded_ = true;
  }
  if (peerClosed_ && !decoder_.HasBlock() && rxCount_ == 0) return -1;
  return rxCount_ > 0 ? 1 : 0;
}

bool ztDriverTCP::TakeClearLine() {
  if (!open_ || lost_ || !encryptionOn_ || (linked_ && blockDecoded_) || decoder_.HasBlock()) return false;
  if (decoder_.Pending() == 0 || ClearLine(decoder_.PeekRaw(kMaxClearLine), peerClosed_) != Clear::Line) return false;
  FailErrorBlock();
  return true;
}

void ztDriverTCP::FailErrorBlock() {
  // The server refused in plain text although the link must be encrypted:
  // show its message and end the link rather than fall back to plain text.
  QByteArray raw = decoder_.TakeRaw(ztLinkCipher::kBlock);
  uint8_t buf[256];
  int n = RecvSome(buf, int(sizeof buf));
  QByteArray more = decoder_.TakeRaw(decoder_.Pending()) + QByteArray(reinterpret_cast<const char*>(buf), n);
  raw += more;
  QByteArray text;
  for (char ch : raw) {
    if (ch == '\r' || ch == '\n') break;
    if (uint8_t(ch) >= 0x20 && text.size() < 200) text.append(ch);
  }
  // The refusal is the last line the server sent: owners that show the
  // status text show it rather than a line from before the login.
  StatusText = text.trimmed();
  LoseLink(StatusText);
}

int ztDriverTCP::ReadByte(uint8_t& byte) {
  if (!open_) return -1;
  if (rxCount_ == 0 && Poll() == -1) return -1;
  if (rxCount_ == 0) return 0;
  byte = rx_[rxHead_];
  DropReceived(1);
  return 1;
}

bool ztDriverTCP::Write(const uint8_t* data, int count) {
  if (!open_ || lossReported_ || count < 0 || (count > 0 && !data)) return false;
  // A broken link shows up at the next receive, after what was received
  // before it; until then writes are taken and dropped.
  if (lost_) return true;
  while (count > 0) {
    if (txCount_ == kBufferSize) Flush();
    int take = std::min(count, kBufferSize - txCount_);
    std::memcpy(tx_ + txCount_, data, size_t(take));
    txCount_ += take;
    data += take;
    count -= take;
  }
  if (txCount_ == kBufferSize) Flush();
  return true;
}

void ztDriverTCP::Flush() {
  if (!open_) return;
  const qint64 now = clock_->NowMs();
  if (txCount_ > 0 && !lost_) {
    if (outQ_.isEmpty()) lastSendProgressMs_ = now;
    if (encryptionOn_) {
      if (!ztLinkCipher::Seal(aes_, tx_, txCount_, outQ_)) LoseLink("AES encryption failed");
    } else {
      outQ_.append(reinterpret_cast<const char*>(tx_), txCount_);
    }
    SendQueued();
    if (outQ_.size() > maxQueued_) LoseLink("Connection lost: the peer does not take any more data");
  }
  lastFlushMs_ = now;
  txCount_ = 0;
}

ztTunnel::LoginFields ztDriverTCP::Fields() const {
  ztTunnel::LoginFields f;
  f.serialNumber = serialNumber_;
  f.name = LoginName;
  f.user = user_;
  f.password = password_;
  f.command = command_;
  f.size = size_;
  f.suffix = loginSuffix_;
  return f;
}

void ztDriverTCP::SwitchEncryptionOn() {
  encryptionOn_ = true;
  blockDecoded_ = false;
  decoder_.Reset();
}

int ztDriverTCP::Handshake() {
  if (loginSent_) return 0;
  if (Poll() == -1) return -1;
  if (serialNumber_.isEmpty()) {
    loginSent_ = true;
    linked_ = true;
    return 1;
  }
  ProcessInput();
  if (lost_) return -1;
  const ztTunnel::LoginFields f = Fields();
  if (clock_->NowMs() - openMs_ > kChallengeWaitMs) {
    if (encryptionRequired_) {
      LastError = "No encryption challenge received!";
      return -1;
    }
    if (challengeRequired_ && !password_.isEmpty()) {
      LastError = command_ == ztTunnel::kCmdSecureTunnel
                      ? "No login challenge received: the access token is not sent without one!"
                      : "No login challenge received: the password is not sent without one!";
      return -1;
    }
    QByteArray bad = ztTunnel::CheckLoginFields(f, true);
    if (!bad.isEmpty()) {
      LastError = bad;
      return -1;
    }
    WriteString(ztTunnel::PlainLoginLine(f));
    Flush();
    loginSent_ = true;
    return 1;
  }
  int at = int(StatusText.indexOf("CHL="));
  if (at < 0) return 1;
  challenge_ = StatusText.mid(at + 4);
  QByteArray bad = ztTunnel::CheckLoginFields(f, false);
  if (!bad.isEmpty()) {
    LastError = bad;
    return -1;
  }
  WriteString(ztTunnel::ChallengedLoginLine(f, challenge_, encryptionRequired_));
  Flush();
  if (command_ == ztTunnel::kCmdLink) StatusText = "LINKING_TO: " + serialNumber_;
  if (encryptionRequired_) {
    QByteArray key = ztLinkCipher::KeyFromChallenge(challenge_, password_);
    std::memcpy(key_, key.constData(), 16);
    keyValid_ = aes_.SetKey(key_);
    if (!keyValid_) {
      LastError = "AES key could not be set";
      return -1;
    }
    SwitchEncryptionOn();
  }
  loginSent_ = true;
  return 1;
}

void ztDriverTCP::ProcessInput() {
  // Once the SUB byte has brought the link up the countdown is over, also
  // when it came in the same read as the "ACK"; after a refusal nothing is
  // expected any more and the refusal stays the status text.
  if (rxCount_ == 0 && command_ == ztTunnel::kCmdSecureTunnel && ackSeen_ && !linked_ && refusal_.isEmpty())
    StatusText = ztTunnel::CountdownText(localNow_(), linkTime_, serialNumber_);
  while (rxCount_ > 0 && !status_.Stopped()) {
    int used = 0;
    const QByteArray shown = StatusText;
    auto ev = status_.Take(rx_ + rxHead_, rxCount_, &used, StatusText);
    DropReceived(used);
    if (ev == ztTunnel::StatusReader::kLine) NoteLine(StatusText);
    if (ev == ztTunnel::StatusReader::kSub) {
      // The logger may still turn the link away: the text tells of the link
      // once it counts (LinkState), and keeps what it showed until then.
      StatusText = shown;
      tunnelAccepted_ = true;
      linked_ = true;
      subMs_ = clock_->NowMs();
      refusal_.clear();
      // From here both directions are blocks; what came with the SUB byte
      // is the start of the first block.
      SwitchEncryptionOn();
      decoder_.Feed(rx_ + rxHead_, rxCount_);
      DropReceived(rxCount_);
      if (!keyValid_) LoseLink("The secure tunnel has no valid session key");
    }
  }
}

void ztDriverTCP::NoteLine(const QByteArray& line) {
  // Lines sent apart may come in one read; only the last stays in
  // StatusText, so what each one tells is kept as it passes.
  if (ztTunnel::HasToken(line, "ACK")) ackInRead_ = true;
  if (line.contains("ACK+TLA") || line.contains("LINK_")) tunnelAccepted_ = true;
  if (ztTunnel::IsLinkText(command_, line)) linkSeen_ = true;
  // The refusal and the hang-up often come in one read, so the close may
  // already be noted when the line is taken in.
  refusal_ = !linked_ && ztTunnel::IsRefusal(line) ? line : QByteArray();
  if (peerClosed_ && !lost_) LastError = !refusal_.isEmpty() ? refusal_ : closeText_;
}

int ztDriverTCP::AckReceived() {
  if (ackSeen_) return 0;
  // Only the lines taken in now, and the last one, count: an owner that
  // cleared StatusText has set aside the lines before.
  ackInRead_ = false;
  ProcessInput();
  // "NACK" or "ACKED" in a line is no acknowledgement.
  if (ackInRead_ || ztTunnel::HasToken(StatusText, "ACK")) {
    ackSeen_ = true;
    return 0;
  }
  return 1;
}

bool ztDriverTCP::IsTunnelAccepted() {
  if (!tunnelAccepted_) {
    ProcessInput();
    if (StatusText.contains("ACK+TLA") || StatusText.contains("LINK_")) tunnelAccepted_ = true;
  }
  return tunnelAccepted_;
}

int ztDriverTCP::LinkState() {
  if (linked_ && subMs_ >= 0) {
    // A secure tunnel refused right after its SUB byte never stood: the
    // link counts once a block came, or once the settle time passed with
    // the connection still there.
    // Once it counts, this call still reports it pending with the link's
    // text, as for a link line, so an owner shows that text; the next says
    // it is up.
    if (blockDecoded_ || (!lost_ && !peerClosed_ && clock_->NowMs() - subMs_ >= kSubSettleMs)) {
      subMs_ = -1;
      StatusText = "LINK_ESTABLISHED";
    }
    return 1;
  }
  if (linked_) return 0;
  AckReceived();
  ProcessInput();
  if (linkSeen_ || ztTunnel::IsLinkText(command_, StatusText)) linked_ = true;
  return 1;
}
