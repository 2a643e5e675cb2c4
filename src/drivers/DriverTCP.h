#pragma once
#include "drivers/Driver.h"
#include "drivers/LinkCipher.h"
#include "drivers/TunnelLink.h"

#include <QByteArray>

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <vector>

// Name lookup and connect, apart so the address loop can be tested alone.
namespace ztTcp {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// Any-family stream lookup of host and port, bounded: a lookup that has not
// answered within timeoutMs counts as failed (it finishes in the background).
// why: the system's reason of a failure.
bool Resolve(const QByteArray& host, int port, int timeoutMs, std::vector<Address>& out, QByteArray* why = nullptr);

// Tries the addresses in order with a non-blocking connect, each for at most
// perAddressMs and all together for at most totalMs; the first that accepts
// wins. Returns the connected non-blocking socket with linger 0 and keep-alive
// (10 s idle, 1 s between probes), or -1 with the system's reason for the
// last address tried in why.
int ConnectFirst(const std::vector<Address>& addrs, int perAddressMs, int totalMs, QByteArray* why = nullptr);

}  // namespace ztTcp

// TCP connection driver: straight to a logger, or through the tunnel server
// with its login, status lines and optional AES-128 link blocks.
//
// POSIX sockets in non-blocking mode, not QTcpSocket: the driver is polled
// from a 1 ms timer and must move bytes inside Poll without relying on the
// event loop having run, and it needs linger, keep-alive timing and
// MSG_NOSIGNAL control that QTcpSocket does not give.
class ztDriverTCP : public ztDriver {
 public:
  ztDriverTCP(const QByteArray& host, int port, const QByteArray& serialNumber, const QByteArray& user,
              const QByteArray& password, bool encryptionRequired, int command, int size,
              const QByteArray& loginSuffix, const QByteArray& keyText, double expectedLinkTime);
  ~ztDriverTCP() override;

  bool Open() override;
  int Handshake() override;
  bool IsTunnelAccepted() override;
  int LinkState() override;
  int ReadByte(uint8_t& byte) override;
  bool Write(const uint8_t* data, int count) override;
  using ztDriver::Write;
  void Flush() override;
  int Poll() override;
  void Close() override;
  int ReadyDescriptor() const override;
  bool HasBuffered() const override { return rxCount_ > 0; }

  // 0 once a status line held "ACK" as a whole token, else 1.
  int AckReceived();
  // For an owner whose wait ran out: a line the server sent in the clear
  // where a block was due, too short for a block, is its answer. It becomes
  // the status text and ends the link; false when no such line waits.
  bool TakeClearLine();
  // Consumes the bytes in the receive buffer as status text.
  void ProcessInput();

  // NAME of the login line.
  QByteArray LoginName = "Terminal";

  static constexpr int kBufferSize = 1029;
  static constexpr int kFlushMs = 50;
  static constexpr int kChallengeWaitMs = 3000;
  // A secure tunnel's logger that turns the link away does so in the clear
  // right after the SUB byte; without a block first, the link stands once
  // this long passed without a refusal.
  static constexpr int kSubSettleMs = 1000;
  // Encrypted wire bytes read ahead of the decoder at most.
  static constexpr int kMaxPendingWire = 65536;

  // Dependencies and bounds, for owners and tests.
  void SetClock(ztClock& clock) { clock_ = &clock; }
  // Local date-time now, in days (the countdown of a secure tunnel).
  void SetLocalNow(std::function<double()> now) { localNow_ = std::move(now); }
  void SetConnectLimits(int resolveMs, int perAddressMs, int totalMs) {
    resolveMs_ = resolveMs;
    perAddressMs_ = perAddressMs;
    totalConnectMs_ = totalMs;
  }
  // A flushed output the peer does not take for this long, or that grows
  // beyond maxQueued bytes, ends the link.
  void SetSendLimits(int stallMs, int maxQueued) {
    stallMs_ = stallMs;
    maxQueued_ = maxQueued;
  }

  // With this set, a server that sends no challenge gets no login at all:
  // the password or access token is never written into a login line.
  void SetChallengeRequired(bool on) { challengeRequired_ = on; }
  // Flushed bytes the socket has not taken yet (a slow peer).
  int Queued() const { return int(outQ_.size()); }

  bool EncryptionOn() const { return encryptionOn_; }
  bool LoginSent() const { return loginSent_; }
  int ReceiveCount() const { return rxCount_; }
  int SendCount() const { return txCount_; }
  bool PeerClosed() const { return peerClosed_; }
  bool Lost() const { return lost_; }
  // The expected link time the countdown uses (days); set by Open.
  double LinkTime() const { return linkTime_; }
  int LastSequence() const { return decoder_.LastSequence(); }
  const QByteArray& Challenge() const { return challenge_; }
  // The connected socket, -1 when none (tests look at what waits in it).
  int SocketDescriptor() const { return fd_; }

  // Local date-time now as days since 1899-12-30.
  static double LocalNowDays();

 private:
  void NoteLine(const QByteArray& line);
  int PollOnce();
  int ReceivePlain();
  int ReadEncryptedBlock();
  // Reads what the socket has into buf (non-blocking); sets peerClosed_.
  int RecvSome(uint8_t* buf, int max);
  void SendQueued();
  void LoseLink(const QByteArray& why);
  void SwitchEncryptionOn();
  void FailErrorBlock();
  void AppendReceived(const uint8_t* data, int count);
  void DropReceived(int count);
  ztTunnel::LoginFields Fields() const;

  int fd_ = -1;
  QByteArray host_;
  int port_ = 0;
  QByteArray serialNumber_;
  QByteArray user_;
  QByteArray password_;
  int command_ = 0;
  int size_ = 0;
  QByteArray challenge_;
  uint8_t rx_[kBufferSize];  // bytes rx_[rxHead_ .. rxHead_+rxCount_)
  int rxHead_ = 0;
  int rxCount_ = 0;
  qint64 lastFlushMs_ = 0;
  uint8_t tx_[kBufferSize];
  int txCount_ = 0;
  bool loginSent_ = false;
  qint64 openMs_ = 0;
  bool encryptionRequired_ = false;
  bool challengeRequired_ = false;
  bool encryptionOn_ = false;
  ztLinkCipher::Aes128 aes_;
  ztLinkCipher::BlockDecoder decoder_;
  uint8_t key_[16] = {};
  bool keyValid_ = false;
  QByteArray loginSuffix_;
  double expectedLinkTime_ = 0;  // as given; 0 or not finite: none
  double linkTime_ = 0;          // what the countdown uses
  bool ackSeen_ = false;
  bool blockDecoded_ = false;  // since encryption went on
  bool ackInRead_ = false;  // an "ACK" line passed in the current read
  bool linkSeen_ = false;  // a link line passed, maybe followed by others
  QByteArray refusal_;     // the last status line, when it turned the login away
  qint64 subMs_ = -1;      // when a SUB brought the link up that may yet be refused
  QByteArray closeText_;   // how the connection ended, once it did
  ztTunnel::StatusReader status_;

  QByteArray outQ_;  // flushed bytes the socket has not taken yet
  qint64 lastSendProgressMs_ = 0;
  bool peerClosed_ = false;
  bool lost_ = false;
  bool sendFailed_ = false;    // the loss came from the socket itself
  bool lossReported_ = false;  // Poll has told the owner (-1)

  ztClock* clock_ = &ztSteadyClock();
  std::function<double()> localNow_ = &ztDriverTCP::LocalNowDays;
  int resolveMs_ = 5000;
  int perAddressMs_ = 4000;
  int totalConnectMs_ = 10000;
  int stallMs_ = 10000;
  int maxQueued_ = 1 << 20;
};
