#include "drivers/RedirectServer.h"

#include <QSocketNotifier>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

QByteArray ErrnoText(int err) { return QByteArray::fromStdString(std::generic_category().message(err)); }

// User-interface thread only: an exchange of some server is running.
bool exchanging = false;

}  // namespace

int TRedirectServer::Listen(bool ipv6, int port, QByteArray& reason) {
  const char* where = ipv6 ? "[::1]" : "127.0.0.1";
  if (port < 1 || port > 65535) {
    reason = "invalid port";
    return -1;
  }
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = where + QByteArray(": ") + ErrnoText(errno);
    return -1;
  }
  int on = 1;
  // An aborted redirect leaves its closed clients in TIME_WAIT; the port must
  // be usable again at once.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (ipv6) {
    // Keep the IPv6 listener apart from the IPv4 one on the same port.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Backlog of one: one client at a time, the next one waits.
  if (rc == 0) rc = ::listen(fd, 1);
  if (rc != 0) {
    reason = where + QByteArray(": ") + ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

TRedirectServer::TRedirectServer(ztBytePort& driver, int listeningSocket, ztClock& clock)
    : driver_(driver), clock_(clock), listener_(listeningSocket) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  kick_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(wake_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { ServePending(); });
  }
  thread_ = std::thread([this] { Execute(); });
}

TRedirectServer::~TRedirectServer() {
  Stop();
  thread_.join();
  notifier_.reset();
  if (wake_ >= 0) ::close(wake_);
  if (kick_ >= 0) ::close(kick_);
  if (listener_ >= 0) ::close(listener_);
}

void TRedirectServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    stop_ = true;
    // A send to a client that does not read would block for good.
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  // Makes a waiting accept fail; the socket stays open until the thread ends.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  cv_.notify_all();
}

void TRedirectServer::ServePending() {
  if (wake_ >= 0) {
    eventfd_t n;
    ::eventfd_read(wake_, &n);
  }
  // A driver that turns the event loop inside a write must not start another
  // exchange meanwhile, of this server or of another one (that would take a
  // second server's lock under the first's); the next redirect step serves
  // a request left waiting.
  if (exchanging) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a stop the driver may be on its way out: never reach it then.
    if (stop_ || served_ >= requested_) return;
    exchanging = true;
    Exchange();
    exchanging = false;
    served_ = requested_;
  }
  cv_.notify_all();
}

void TRedirectServer::Kick() {
  if (kick_ >= 0) ::eventfd_write(kick_, 1);
}

bool TRedirectServer::HasClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_ >= 0;
}

bool TRedirectServer::ExchangePending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return served_ < requested_;
}

void TRedirectServer::Exchange() {
  // The driver's own rules send the bytes; a refused write drops them. While
  // the line holds a batch back, the client's bytes wait here, and then in
  // the client's socket.
  if (receiveCount_ > 0 && driver_.PendingOutput() < kReceiveSize) {
    driver_.Write(receive_.data(), receiveCount_);
    receiveCount_ = 0;
  }
  uint8_t b;
  while (sendCount_ < kSendSize && driver_.ReadByte(b) == 1) send_[size_t(sendCount_++)] = b;
  driverReady_ = driver_.ReadyDescriptor();
}

bool TRedirectServer::RunExchange() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_) return false;
  quint64 ticket = ++requested_;
  if (wake_ >= 0) ::eventfd_write(wake_, 1);
  cv_.wait(lock, [&] { return stop_ || served_ >= ticket; });
  return !stop_;
}

int TRedirectServer::ReadClient(int client, int waitMs) {
  // The driver's descriptor ends the wait too: bytes from the logger must not
  // wait for the client to say something. So does a kick: the driver took
  // bytes in while its owner polled it.
  pollfd p[3] = {{client, short(receiveCount_ < kReceiveSize ? POLLIN : 0), 0},
                 {kick_, POLLIN, 0},
                 {driverReady_, POLLIN, 0}};
  int r = ::poll(p, driverReady_ >= 0 ? 3 : 2, waitMs);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (p[1].revents & POLLIN) {
    eventfd_t n;
    ::eventfd_read(kick_, &n);
  }
  // A descriptor that hangs up stays "ready" for good: stop waiting on it
  // (the session notices the loss itself).
  if (driverReady_ >= 0 && (p[2].revents & (POLLHUP | POLLERR | POLLNVAL))) driverReady_ = -1;
  if (p[0].revents == 0 || receiveCount_ >= kReceiveSize) return 0;
  ssize_t n = ::recv(client, receive_.data() + receiveCount_, size_t(kReceiveSize - receiveCount_), 0);
  if (n > 0) {
    receiveCount_ += int(n);
    return 1;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  return -1;  // closed by the client, or broken
}

void TRedirectServer::SendToClient(int client, bool partToo) {
  int n = partToo ? sendCount_ : sendCount_ / kBufferSize * kBufferSize;
  if (n <= 0) return;
  // Errors are not examined here: the next read notices a gone client.
  ::send(client, send_.data(), size_t(n), MSG_NOSIGNAL);
  std::memmove(send_.data(), send_.data() + n, size_t(sendCount_ - n));
  sendCount_ -= n;
}

void TRedirectServer::RelayClient(int client) {
  qint64 lastSend = clock_.NowMs() - kSendIntervalMs - 1;
  receiveCount_ = 0;
  sendCount_ = 0;
  driverReady_ = -1;
  int idleWait = 0;  // grows while nothing flows, back to 0 when bytes move
  while (!stop_) {
    int got = ReadClient(client, idleWait);
    if (got < 0) break;
    qint64 now = clock_.NowMs();
    bool due = now < lastSend || now - lastSend > kSendIntervalMs;
    if (sendCount_ >= kBufferSize || (due && sendCount_ > 0)) {
      SendToClient(client, due);
      lastSend = now;
    }
    int before = sendCount_;
    if (!RunExchange()) break;
    // Bytes moved: go round again at once. Nothing moved: wait for the client
    // a little longer each time, up to kIdleWaitMs.
    idleWait = got > 0 || sendCount_ != before ? 0 : std::min(idleWait + 1, kIdleWaitMs);
  }
}

void TRedirectServer::CloseClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_ >= 0) ::close(client_);
  client_ = -1;
}

void TRedirectServer::Execute() {
  if (listener_ < 0) return;
  while (!stop_) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // After a stop the shut-down listener fails every accept; otherwise a
      // passing failure (a signal, no descriptors left) is tried again.
      if (!stop_ && errno != EINTR) QThread::msleep(10);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) {
        ::close(c);
        break;
      }
      client_ = c;
    }
    RelayClient(c);
    CloseClient();
  }
}
