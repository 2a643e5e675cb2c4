#include "drivers/DriverCOM.h"

#include "drivers/SerialPorts.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The kernel's termios2 (any speed, set with BOTHER) rather than glibc's
// <termios.h>, which cannot carry non-standard rates; the two cannot share a file.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct StandardRate {
  uint32_t rate;
  uint32_t code;
};
constexpr StandardRate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

bool ztApplySerialSettings(const ztSerialSettings& s, ztSerialLine& line) {
  if (s.baudRate == 0 || s.dataBits < 5 || s.dataBits > 8) return false;
  ztSerialLine l = line;

  // Raw bytes both ways: no echo, no line editing, no signals, no translation.
  l.iflag &= ~uint32_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXANY | IMAXBEL | INPCK);
  l.oflag &= ~uint32_t(OPOST);
  l.lflag &= ~uint32_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  l.cflag |= CREAD | CLOCAL;
  l.vmin = 0;
  l.vtime = 0;

  uint32_t code = BOTHER;
  for (const StandardRate& r : kRates) {
    if (r.rate == s.baudRate) code = r.code;
  }
  l.cflag &= ~uint32_t(CBAUD | (CBAUD << IBSHIFT));  // input speed follows output speed
  l.cflag |= code;
  l.ispeed = l.ospeed = s.baudRate;

  static constexpr uint32_t kSizes[] = {CS5, CS6, CS7, CS8};
  l.cflag &= ~uint32_t(CSIZE);
  l.cflag |= kSizes[s.dataBits - 5];

  l.cflag &= ~uint32_t(PARENB | PARODD | CMSPAR);
  switch (s.parity) {
    case 1: l.cflag |= PARENB | PARODD; break;
    case 2: l.cflag |= PARENB; break;
    case 3: l.cflag |= PARENB | CMSPAR | PARODD; break;  // mark: the parity bit always 1
    case 4: l.cflag |= PARENB | CMSPAR; break;           // space: always 0
    default: break;
  }

  if (s.stopBits == 2)
    l.cflag |= CSTOPB;
  else
    l.cflag &= ~uint32_t(CSTOPB);

  switch (s.flowControl) {
    case 0:
    case 3:
      l.iflag &= ~uint32_t(IXON | IXOFF);
      l.cflag &= ~uint32_t(CRTSCTS);
      break;
    case 1:
      l.iflag |= IXON | IXOFF;
      l.cflag &= ~uint32_t(CRTSCTS);
      break;
    case 2:
      l.iflag &= ~uint32_t(IXON | IXOFF);
      l.cflag |= CRTSCTS;
      break;
    default: break;  // as the port had it
  }
  if (s.flowControl <= 3) l.rtsToggle = s.flowControl == 3;

  line = l;
  return true;
}

qint64 ztSerialWriteLimitMs(const ztSerialSettings& s, qint64 count) {
  // A fixed 20 ms per byte is shorter than one character at 300 baud and
  // below, so the limit grows with the line time instead.
  qint64 dataBits = (s.dataBits >= 5 && s.dataBits <= 8) ? s.dataBits : 8;
  qint64 bits = 1 + dataBits + (s.parity >= 1 && s.parity <= 4 ? 1 : 0) + (s.stopBits == 2 ? 2 : 1);
  qint64 perByte = 20;
  if (s.baudRate > 0) perByte = std::max<qint64>(20, (2 * bits * 1000 + s.baudRate - 1) / s.baudRate);
  return 3000 + std::max<qint64>(count, 0) * perByte;
}

ztDriverCOM::ztDriverCOM(const QString& portName, uint32_t baudRate, int parity, uint32_t dataBits,
                         uint32_t stopBits, uint32_t flowControl, ztClock& clock)
    : ztDriverCOM(portName, ztSerialSettings{baudRate, parity, dataBits, stopBits, flowControl}, clock) {}

ztDriverCOM::ztDriverCOM(const QString& portName, const ztSerialSettings& settings, ztClock& clock)
    : portName_(portName), settings_(settings), clock_(clock) {}

ztDriverCOM::~ztDriverCOM() {
  if (fd_ >= 0) ztDriverCOM::Close();
}

bool ztDriverCOM::Fail(const QByteArray& reason) {
  LastError = "Failed to open communication port: " + portName_.toLatin1();
  if (!reason.isEmpty()) LastError += " (" + reason + ")";
  return false;
}

QByteArray ztSerialSettingsProblem(const ztSerialSettings& s) {
  if (s.dataBits < 5 || s.dataBits > 8)
    return "the port does not support " + QByteArray::number(s.dataBits) + " data bits";
  if (s.baudRate == 0) return "the port does not support 0 baud";
  return QByteArray();
}

bool ztDriverCOM::Open() {
  if (open_) return true;
  device_ = ztSerialDevicePath(ztComPortNumber(portName_));
  if (device_.isEmpty()) return Fail();

  int fd = ::open(QFile::encodeName(device_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail();
  auto give_up = [&](const QByteArray& reason = QByteArray()) {
    ::close(fd);
    return Fail(reason);
  };

  // Exclusive use: the lock keeps out every program that asks for it, root
  // included; TIOCEXCL keeps out other users' plain opens.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up();
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return give_up();  // not a terminal
  ::ioctl(fd, TIOCEXCL);

  ztSerialLine line{tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, tio.c_ispeed, tio.c_ospeed,
                    tio.c_cc[VMIN], tio.c_cc[VTIME], false};
  if (!ztApplySerialSettings(settings_, line)) {
    ::ioctl(fd, TIOCNXCL);
    return give_up(ztSerialSettingsProblem(settings_));
  }
  tio.c_iflag = line.iflag;
  tio.c_oflag = line.oflag;
  tio.c_cflag = line.cflag;
  tio.c_lflag = line.lflag;
  tio.c_ispeed = line.ispeed;
  tio.c_ospeed = line.ospeed;
  tio.c_cc[VMIN] = line.vmin;
  tio.c_cc[VTIME] = line.vtime;
  if (::ioctl(fd, TCSETS2, &tio) != 0) {
    int err = errno;
    ::ioctl(fd, TIOCNXCL);
    return give_up("the port does not support these line settings: " + QByteArray(std::strerror(err)));
  }
  // Serial drivers that cannot send a character size put another one in its
  // place without failing. (A pseudo-terminal has no wire and always reports
  // 8 bits, so only known serial lines are checked.)
  struct termios2 back {};
  if (ztTtyKindOf(fd) == ztTtyKind::Serial && ::ioctl(fd, TCGETS2, &back) == 0 &&
      (back.c_cflag & CSIZE) != (tio.c_cflag & CSIZE)) {
    ::ioctl(fd, TIOCNXCL);
    return give_up("the port does not support " + QByteArray::number(settings_.dataBits) + " data bits");
  }

  // RS-485 direction by RTS, where the UART driver supports it; ports without
  // it (USB adapters with their own direction control, pseudo-terminals)
  // refuse the request and are used as they are.
  if (settings_.flowControl <= 3) {
    struct serial_rs485 rs {};
    if (::ioctl(fd, TIOCGRS485, &rs) == 0) {
      bool want = line.rtsToggle;
      if (want || (rs.flags & SER_RS485_ENABLED)) {
        if (want) {
          rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
          rs.flags &= ~uint32_t(SER_RS485_RTS_AFTER_SEND);
        } else {
          rs.flags &= ~uint32_t(SER_RS485_ENABLED);
        }
        ::ioctl(fd, TIOCSRS485, &rs);
      }
    }
  }
  // DTR and RTS on (RTS belongs to the UART under RS-485 direction control).
  int lines = line.rtsToggle ? TIOCM_DTR : (TIOCM_DTR | TIOCM_RTS);
  ::ioctl(fd, TIOCMBIS, &lines);  // refused by pseudo-terminals; harmless

  ::ioctl(fd, TCFLSH, TCIOFLUSH);  // nothing stale from before the open, either way
  fd_ = fd;
  head_ = count_ = 0;
  lost_ = false;
  DropPending();
  writes_ = 0;
  lateFailures_ = 0;
  lastTransferWrite_ = 0;
  transferWriteDropped_ = false;
  open_ = true;
  return true;
}

bool ztDriverCOM::Lose(const QByteArray& why) {
  if (!lost_) LastError = "Connection lost: " + portName_.toLatin1() + ": " + why;
  lost_ = true;
  return false;
}

int ztDriverCOM::Poll() {
  if (!open_) return -1;
  SendPending();
  if (head_ > 0) {
    std::memmove(buffer_, buffer_ + head_, size_t(count_ - head_));
    count_ -= head_;
    head_ = 0;
  }
  while (!lost_ && count_ < kBufferSize) {
    ssize_t n = ::read(fd_, buffer_ + count_, size_t(kBufferSize - count_));
    if (n > 0) {
      count_ += int(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Lose(std::strerror(errno));  // an I/O error: the device is gone or failing
      break;
    }
    // Nothing more for now -- or a hang-up: a hung-up terminal reads as empty
    // just like a quiet one, but polls as hung up.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
      Lose("the device hung up (removed or closed)");
    break;
  }
  // What arrived before the loss is delivered first.
  if (count_ > head_) return 1;
  return lost_ ? -1 : 0;
}

int ztDriverCOM::ReadByte(uint8_t& byte) {
  if (!open_) return -1;
  if (head_ == count_ && Poll() == -1) return -1;
  if (head_ == count_) return 0;
  byte = buffer_[head_++];
  return 1;
}

// Pending output needs the polls: the descriptor tells only of arriving bytes.
int ztDriverCOM::ReadyDescriptor() const { return open_ && !lost_ && pending_.empty() ? fd_ : -1; }

// A tty reports itself writable only once the line takes bytes again (a
// stopped one, or one with a full queue, does not), so an owner may sleep on it.
int ztDriverCOM::HeldOutputDescriptor() const { return open_ && !lost_ && !pending_.empty() ? fd_ : -1; }

int ztDriverCOM::WriteSome(const uint8_t* data, int count) {
  int done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, data + done, size_t(count - done));
    if (n > 0) {
      done += int(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Lose(std::strerror(errno));  // the device is gone or failing
      return -1;
    }
    break;  // held back (flow control, a full queue)
  }
  return done;
}

void ztDriverCOM::DropPending() {
  pending_.clear();
  pendingBytes_ = 0;
}

void ztDriverCOM::SendPending() {
  while (!pending_.empty() && !lost_) {
    PendingWrite& w = pending_.front();
    const int n = WriteSome(reinterpret_cast<const uint8_t*>(w.bytes.constData()) + w.sent, int(w.bytes.size()) - w.sent);
    if (n < 0) {
      DropPending();
      return;
    }
    w.sent += n;
    pendingBytes_ -= n;
    const qint64 now = clock_.NowMs();
    if (w.sent < w.bytes.size()) {
      if (now < w.deadline) return;  // the line may take it yet
      // Out of time: the write fails as a waiting one would have.
      LastError = "Failed to write to communication port: " + portName_.toLatin1() + " (time-out)";
      ++lateFailures_;
      if (w.transfer && w.number == lastTransferWrite_) transferWriteDropped_ = true;
      if (w.endsLink) {
        lost_ = true;
        DropPending();
        return;
      }
      pendingBytes_ -= int(w.bytes.size()) - w.sent;
    }
    pending_.pop_front();
    // The next write's limit starts now, when it would have begun.
    if (!pending_.empty()) pending_.front().deadline = now + pending_.front().limitMs;
  }
}

bool ztDriverCOM::Write(const uint8_t* data, int count) {
  if (!open_ || count < 0 || (count > 0 && !data)) return false;
  if (lost_) return false;
  ++writes_;
  if (WritingForTransfer()) {
    lastTransferWrite_ = writes_;
    transferWriteDropped_ = false;
  }
  if (count == 0) return true;
  SendPending();
  if (lost_) return false;
  int done = 0;
  if (pending_.empty()) {
    // Nothing waits ahead of these bytes: most writes end here.
    done = WriteSome(data, count);
    if (done < 0) return false;
    if (done == count) return true;
  }
  PendingWrite w;
  w.bytes = QByteArray(reinterpret_cast<const char*>(data) + done, count - done);
  w.limitMs = ztSerialWriteLimitMs(settings_, count);
  w.number = writes_;
  w.transfer = WritingForTransfer();
  const bool first = pending_.empty();
  if (first) w.deadline = clock_.NowMs() + w.limitMs;
  pendingBytes_ += count - done;
  pending_.push_back(std::move(w));
  return true;
}

void ztDriverCOM::DropTransferOutput() {
  if (pending_.empty()) return;
  const quint64 first = pending_.front().number;
  // A block cut short on the wire would swallow the cancel behind it.
  const bool firstBegun = pending_.front().sent > 0;
  std::deque<PendingWrite> kept;
  for (PendingWrite& w : pending_) {
    if (w.transfer && !(w.number == first && firstBegun))
      pendingBytes_ -= int(w.bytes.size()) - w.sent;
    else
      kept.push_back(std::move(w));
  }
  pending_ = std::move(kept);
  // A new first write starts its limit now, as after the one before it.
  if (!pending_.empty() && pending_.front().number != first)
    pending_.front().deadline = clock_.NowMs() + pending_.front().limitMs;
}

void ztDriverCOM::EndLinkIfLastWriteFails() {
  if (!pending_.empty() && pending_.back().number == writes_) pending_.back().endsLink = true;
}

void ztDriverCOM::Close() {
  if (fd_ >= 0) {
    // Output the line would not take is dropped, so that closing does not
    // wait for a stopped line.
    if (!pending_.empty()) ::ioctl(fd_, TCFLSH, TCOFLUSH);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the lock
    fd_ = -1;
  }
  head_ = count_ = 0;
  lost_ = false;
  DropPending();
  ztDriver::Close();
}
