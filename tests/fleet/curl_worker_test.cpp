// The libcurl worker's hand-overs without a peer program, so that it also
// runs under ThreadSanitizer (which loses track of the test's own locking
// once the test has forked a peer): uploads to files, and a server that
// takes the connection and never says a word.
#include "fleet/CurlWorker.h"

#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUrl>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

CURL* Easy(ztCurlWorker& w) { return static_cast<CURL*>(w.Easy()); }

bool WaitFinished(ztCurlWorker& w, int& code) {
  return ztTest::WaitUntil([&] { return w.Finished(code); }, ztTest::kWaitMs);
}

// A listening socket that is never accepted from: the system completes the
// connection, and no byte ever comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  quint16 Port() const { return port_; }

 private:
  int fd_ = -1;
  quint16 port_ = 0;
};

}  // namespace

TEST(CurlWorker, UploadsOneTransferAfterAnother) {
  QTemporaryDir dir;
  ztCurlWorker w;
  ASSERT_TRUE(w.Ok());
  const QByteArray first = ztTest::RandomBytes(300000, 1), second = ztTest::RandomBytes(1000, 2);
  int code = -1;
  EXPECT_FALSE(w.Finished(code));
  for (const QByteArray& data : {first, second}) {
    const QString path = dir.path() + QStringLiteral("/%1.bin").arg(data.size());
    const QByteArray url = QUrl::fromLocalFile(path).toEncoded();
    curl_easy_setopt(Easy(w), CURLOPT_URL, url.constData());
    w.SetUpload(data);
    w.Perform();
    ASSERT_TRUE(WaitFinished(w, code));
    EXPECT_EQ(code, CURLE_OK);
    EXPECT_EQ(ztTest::ReadFile(path), data);
    EXPECT_EQ(w.Uploaded(), data.size());
    EXPECT_FALSE(w.Finished(code));  // one result per transfer
  }
  w.Close();
  EXPECT_FALSE(w.Ok());
}

TEST(CurlWorker, AbortEndsAWaitForAServerThatNeverAnswers) {
  SilentServer server;
  ASSERT_NE(server.Port(), 0);
  const QByteArray url = QByteArray("ftp://127.0.0.1:") + QByteArray::number(server.Port()) + "/x.bin";
  for (bool closeOnly : {false, true}) {
    ztCurlWorker w;
    curl_easy_setopt(Easy(w), CURLOPT_URL, url.constData());
    // Longer than any test's limit: only Abort or Close can end the wait.
    curl_easy_setopt(Easy(w), CURLOPT_SERVER_RESPONSE_TIMEOUT, 3600L);
    w.SetUpload("data");
    w.Perform();
    int code = -1;
    // The server never answers, so this cannot have finished.
    EXPECT_FALSE(ztTest::WaitUntil([&] { return w.Finished(code); }, 200));
    if (closeOnly) {
      w.Close();  // the owner goes away mid-transfer
    } else {
      w.Abort();
      ASSERT_TRUE(WaitFinished(w, code));
      EXPECT_EQ(code, CURLE_ABORTED_BY_CALLBACK);  // ended by the abort, not by a time-out
      // Nothing more goes out after an abort.
      w.Perform();
      ASSERT_TRUE(WaitFinished(w, code));
      EXPECT_NE(code, CURLE_OK);
    }
  }
}
