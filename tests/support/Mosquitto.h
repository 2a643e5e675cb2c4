#pragma once
#include "support/Peer.h"
#include "support/TestCertificates.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <sys/types.h>

namespace ztTest {

// A mosquitto broker of the test's own on 127.0.0.1: no anonymous clients,
// one user from a password file, listeners on free ports. Never the system
// service. As root the broker drops to the mosquitto user, so its folder is
// handed to that user.
class Mosquitto {
 public:
  enum class Kind {
    Plain,
    Tls,             // server.pem
    TlsClientCert,   // server.pem, a client certificate from the test CA required
    TlsExpired,      // expired.pem
    TlsWrongHost,    // wronghost.pem
  };
  struct Listener {
    Kind kind;
    quint16 port = 0;
  };

  static constexpr const char* kUser = "fleet";
  static constexpr const char* kPassword = "s3cret&=\"x";

  ~Mosquitto() { Stop(); }
  QString Dir() const { return dir_; }

  // maxPacketSize 0: the broker's default.
  bool Start(const TestCertificates* certs, const QList<Kind>& kinds, int maxPacketSize = 0);
  void Stop() { proc_.Stop(); }
  quint16 Port(Kind kind) const;
  QByteArray Log() { return proc_.Output(); }
  qint64 Pid() const { return proc_.Pid(); }
  QString Error() const { return error_; }

  // "mosquitto_sub -C 1 -N ... | cmp - expectedFile" on the plain listener:
  // two processes joined by a pipe, each stopped by its process id.
  class Subscriber {
   public:
    ~Subscriber() { Stop(); }
    // cmp's exit code (0: the bytes were the same), or -1.
    int WaitForExit(int ms);
    void Stop();

   private:
    friend class Mosquitto;
    pid_t sub_ = -1, cmp_ = -1;
  };
  // Returns once the broker has the subscription.
  bool StartSubscriber(Subscriber& sub, const QString& topic, const QString& expectedFile);

 private:
  std::unique_ptr<QTemporaryDir> tmp_;
  QString dir_;
  QList<Listener> listeners_;
  PeerProcess proc_;
  QString error_;
  int subscribers_ = 0;
};

}  // namespace ztTest
