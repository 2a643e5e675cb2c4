#pragma once
#include "drivers/Driver.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class QSocketNotifier;

// One listener of a redirect: a thread that serves one TCP client at a time
// and relays its bytes to and from the session's driver. The driver is only
// ever touched on the user-interface thread: the relay thread asks for an
// exchange (an eventfd wakes a notifier on the UI thread, and every redirect
// step also serves pending requests) and waits until the UI thread has run it
// or the server is stopped. Stopping never waits for the UI thread, so the UI
// thread can stop and join the relay thread at any time.
class TRedirectServer {
 public:
  // Output to the client goes out in batches of this size, and a part batch
  // after kSendIntervalMs, which keeps small TCP segments few.
  static constexpr int kBufferSize = 1029;
  static constexpr qint64 kSendIntervalMs = 50;
  // What one exchange with the user-interface thread moves at most each way:
  // many batches per round trip, so the round trip does not bound the rate.
  static constexpr int kReceiveSize = 16 * 1024;
  static constexpr int kSendSize = 64 * kBufferSize;
  // Longest wait for the client while nothing flows either way; the driver
  // is looked at again after it.
  static constexpr int kIdleWaitMs = 4;

  // Opens a listening socket on the loopback address of one IP version with
  // a backlog of one. Returns the socket, or -1 with the system's reason.
  static int Listen(bool ipv6, int port, QByteArray& reason);

  // Takes over the listening socket and starts the thread. Construct on the
  // user-interface thread: the exchanges run on the constructing thread.
  TRedirectServer(ztBytePort& driver, int listeningSocket, ztClock& clock = ztSteadyClock());
  // Stops the thread, waits for it and closes the listener.
  ~TRedirectServer();

  // Tells the thread to stop and wakes it wherever it waits (accept, a send
  // to a client that does not read, an exchange not yet served). Does not
  // wait, and from then on no exchange reaches the driver.
  void Stop();
  // UI thread: runs the exchange the relay thread waits for, if any.
  void ServePending();
  // Any thread: ends the relay thread's wait for the client, so that it asks
  // for an exchange at once (the driver has taken bytes in).
  void Kick();

  // For tests and diagnostics.
  bool HasClient() const;
  bool ExchangePending() const;

 private:
  void Execute();
  // Waits at most waitMs for bytes of the client or of the driver, and takes
  // what of the client's fits into the receive buffer: 1 took bytes, 0 none,
  // -1 the client has gone.
  int ReadClient(int client, int waitMs);
  // Sends the whole batches waiting, and a part batch when due.
  void SendToClient(int client, bool partToo);
  // Hands the buffers to the UI thread for Exchange and waits for it; false
  // when the server was stopped meanwhile.
  bool RunExchange();
  // UI thread, with the relay thread waiting: client bytes to the driver,
  // driver bytes into the send buffer.
  void Exchange();
  void RelayClient(int client);
  void CloseClient();

  ztBytePort& driver_;
  ztClock& clock_;
  const int listener_;
  int wake_ = -1;  // eventfd: the relay thread wants an exchange
  int kick_ = -1;  // eventfd: the driver holds bytes, ask for an exchange
  std::unique_ptr<QSocketNotifier> notifier_;

  // Buffers: the relay thread's own, lent to the UI thread only while it
  // waits in RunExchange (handed over under mutex_).
  std::array<uint8_t, kReceiveSize> receive_{};
  int receiveCount_ = 0;
  std::array<uint8_t, kSendSize> send_{};
  int sendCount_ = 0;
  int driverReady_ = -1;  // the driver's descriptor as of the last exchange

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};  // written under mutex_
  int client_ = -1;                // under mutex_: so Stop can shut it down
  quint64 requested_ = 0;          // under mutex_: exchanges asked for
  quint64 served_ = 0;             // under mutex_: exchanges run
  // A standard thread, joined in the destructor: the end of the relay is a
  // hand-over ThreadSanitizer can see (QThread::wait's is not).
  std::thread thread_;
};

// Transfer mode 3: the session relayed to a local TCP port on 127.0.0.1 and
// ::1. Runs until it is aborted; the step only keeps the progress bouncing
// and serves pending exchanges.
class ztRedirectEngine : public ztTransferEngine {
 public:
  static constexpr int kProgressTotal = 50;

  ztRedirectEngine(ztBytePort& driver, int tcpPort, ztClock& clock = ztSteadyClock());
  ~ztRedirectEngine() override;

  bool Start() override;
  // 0 running, -1 the listeners could not be created (LastError says why).
  ztTransferResult Step() override;
  void Abort() override;

  TRedirectServer* Server(bool ipv6) const { return (ipv6 ? v6_ : v4_).get(); }

 private:
  bool CreateListeners();
  void StopServers();

  int tcpPort_ = 0;
  int counter_ = 0;
  bool aborted_ = false;
  std::unique_ptr<TRedirectServer> v4_, v6_;
};
