#pragma once
#include <QByteArray>
#include <QSet>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// One libcurl easy handle driven on a thread of its own. libcurl blocks inside
// its calls in places even through the multi interface (an FTP server's final
// reply after an upload, the reply to QUIT, for up to the response time-out),
// and such a wait must never hold the window. The owner sets the handle's
// options while the worker is idle, hands it over with Perform and reads the
// outcome with Finished; what the handle writes (callbacks the owner set, the
// error buffer) is the owner's again only then. Abort ends a transfer within
// milliseconds: it wakes the worker and shuts the handle's sockets down, which
// ends any wait libcurl is in.
// The connection is kept between transfers; Close (and the destructor) sends
// QUIT and the like on the worker and waits for that only briefly.
class ztCurlWorker {
 public:
  // How long Close waits for libcurl's goodbye before cutting it off.
  static constexpr int kCloseGraceMs = 20;

  ztCurlWorker();
  ~ztCurlWorker();
  ztCurlWorker(const ztCurlWorker&) = delete;
  ztCurlWorker& operator=(const ztCurlWorker&) = delete;

  // The handles could be made.
  bool Ok() const { return multi_ && easy_; }
  // The easy handle, for setting options: only while no transfer runs.
  void* Easy() const { return easy_; }
  // Sets the handle up to upload data (a copy is kept) with a read callback
  // of the worker's own.
  void SetUpload(const QByteArray& data);

  // Starts a transfer of the handle as it is set up now.
  void Perform();
  // True once the transfer started by Perform has ended; code is libcurl's
  // result then.
  bool Finished(int& code);
  // Bytes sent in the transfer, as libcurl last reported them.
  qint64 Uploaded() const { return uploaded_.load(std::memory_order_relaxed); }

  // Ends a running transfer (and any goodbye) promptly; its result is then
  // an error. Later transfers are refused at once.
  void Abort();
  // Ends the worker: a goodbye on the open connection, waited for at most
  // graceMs, then cut off. Aborts a running transfer first.
  void Close(int graceMs = kCloseGraceMs);

 private:
  void Loop();
  int Transfer();
  void ShutSockets();  // under mu_
  friend struct ztCurlCallbacks;

  void* multi_ = nullptr;
  void* easy_ = nullptr;
  QByteArray upload_;
  qsizetype readPos_ = 0;  // the worker's during a transfer

  std::mutex mu_;
  std::condition_variable cv_;
  bool job_ = false;        // a transfer was handed over and has not ended
  bool done_ = false;       // its result waits in code_
  int code_ = 0;
  bool closeAsked_ = false;
  bool cleaning_ = false;   // the worker is freeing the handles
  bool closed_ = false;
  QSet<int> sockets_;       // open sockets of the handle
  std::atomic<bool> aborted_{false};
  std::atomic<qint64> uploaded_{0};
  std::thread thread_;
};
