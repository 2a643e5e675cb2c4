/*
 * Runs one libcurl transfer at a time on a worker thread. ztCurlCallbacks is a friend through
 * which libcurl's read, progress and socket callbacks reach the worker's private state. Perform
 * hands a job over under mu_; Loop runs Transfer without the lock and posts code_ and done_, and
 * Finished takes that result once. Abort sets aborted_, wakes the multi poll and shuts the
 * recorded sockets down. Close asks Loop to free the handles and waits a grace period before
 * aborting.
 */
#include "fleet/CurlWorker.h"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

struct ztCurlCallbacks {
  static size_t Read(char* buffer, size_t size, size_t n, void* self) {
    auto* w = static_cast<ztCurlWorker*>(self);
    // Copies no more than the bytes left after readPos_; once all are sent it returns 0, which
    // tells libcurl the upload is complete.
    const size_t k = std::min<size_t>(size * n, size_t(w->upload_.size() - w->readPos_));
    std::memcpy(buffer, w->upload_.constData() + w->readPos_, k);
    w->readPos_ += qsizetype(k);
    return k;
  }
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<ztCurlWorker*>(self);
    w->uploaded_.store(qint64(ulnow), std::memory_order_relaxed);
    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return w->aborted_.load() ? 1 : 0;
  }
  // Every socket of the handle is known, so that Abort can shut it down.
  static curl_socket_t Open(void* self, curlsocktype, curl_sockaddr* a) {
    auto* w = static_cast<ztCurlWorker*>(self);
    const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    std::lock_guard<std::mutex> lock(w->mu_);
    // A socket opened after Abort is closed at once and refused, since Abort has already shut down
    // the sockets it knew.
    if (w->aborted_.load()) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    w->sockets_.insert(fd);
    return fd;
  }
  // Closed under the lock: Abort never shuts down a number reused meanwhile.
  static int Close(void* self, curl_socket_t fd) {
    auto* w = static_cast<ztCurlWorker*>(self);
    std::lock_guard<std::mutex> lock(w->mu_);
    w->sockets_.remove(fd);
    return ::close(fd);
  }
};

ztCurlWorker::ztCurlWorker() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  // Without both handles no thread is started; Close then frees whichever handle was made.
  if (!Ok()) return;
  CURL* c = static_cast<CURL*>(easy_);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Freeing the handles must not wait for a name lookup that hangs.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &ztCurlCallbacks::Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &ztCurlCallbacks::Open);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &ztCurlCallbacks::Close);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
  thread_ = std::thread([this] { Loop(); });
}

ztCurlWorker::~ztCurlWorker() { Close(); }

void ztCurlWorker::SetUpload(const QByteArray& data) {
  upload_ = data;
  CURL* c = static_cast<CURL*>(easy_);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(upload_.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &ztCurlCallbacks::Read);
  curl_easy_setopt(c, CURLOPT_READDATA, this);
}

void ztCurlWorker::Perform() {
  std::lock_guard<std::mutex> lock(mu_);
  readPos_ = 0;
  uploaded_.store(0);
  done_ = false;
  code_ = 0;
  // With no worker thread, or once Close has been asked, the result is ready at once as
  // CURLE_FAILED_INIT.
  if (!thread_.joinable() || closeAsked_) {
    done_ = true;
    code_ = CURLE_FAILED_INIT;
    return;
  }
  job_ = true;
  cv_.notify_all();
}

bool ztCurlWorker::Finished(int& code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!done_) return false;
  // Clearing done_ reports each result only once.
  done_ = false;
  code = code_;
  return true;
}

void ztCurlWorker::ShutSockets() {
  for (int fd : std::as_const(sockets_)) ::shutdown(fd, SHUT_RDWR);
}

void ztCurlWorker::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_.store(true);
  // The multi handle lives until the worker frees it.
  if (multi_ && thread_.joinable() && !cleaning_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  ShutSockets();
}

void ztCurlWorker::Close(int graceMs) {
  if (!thread_.joinable()) {
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    easy_ = multi_ = nullptr;
    return;
  }
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closeAsked_ = true;
    running = job_;
    cv_.notify_all();
  }
  // A running transfer is aborted before the goodbye is waited for. If Loop has not set closed_
  // within graceMs, a second Abort cuts the goodbye off so that join does not wait on it.
  if (running) Abort();
  bool closed = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed = cv_.wait_for(lock, std::chrono::milliseconds(graceMs), [this] { return closed_; });
  }
  if (!closed) Abort();
  thread_.join();
  easy_ = multi_ = nullptr;
}

void ztCurlWorker::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return job_ || closeAsked_; });
    if (job_) {
      // The lock is released during the transfer so that Abort, Finished and the socket callbacks
      // can take mu_.
      lock.unlock();
      const int code = Transfer();
      lock.lock();
      job_ = false;
      done_ = true;
      code_ = code;
      cv_.notify_all();
      continue;
    }
    // cleaning_ keeps Abort from waking the multi handle while it is being freed.
    cleaning_ = true;
    lock.unlock();
    // Freeing the handles says goodbye on the kept connection (FTP's QUIT).
    curl_easy_cleanup(static_cast<CURL*>(easy_));
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    lock.lock();
    closed_ = true;
    cv_.notify_all();
    return;
  }
}

int ztCurlWorker::Transfer() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  CURL* easy = static_cast<CURL*>(easy_);
  if (aborted_.load()) return CURLE_ABORTED_BY_CALLBACK;
  curl_multi_add_handle(multi, easy);
  int code = -1;
  while (code < 0) {
    if (aborted_.load()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) code = m->data.result;
    }
    // The poll waits up to 1000 ms for activity; curl_multi_wakeup from Abort ends it early, so
    // the aborted_ check comes round at once.
    if (code < 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Removing the handle lets the next Perform add it to the multi handle again.
  curl_multi_remove_handle(multi, easy);
  return code;
}
