#pragma once
#include "support/Peer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace ztTest {

// tests/peers/tunnel_server.py as a data collector on 127.0.0.1: a challenge,
// the login checked by its MD5 answer, uploads stored in a folder of its
// own, the probe (command 2) answered "ACK+TLA". Stopped by its process id.
class Collector {
 public:
  static constexpr const char* kChallenge = "5a1f9c";
  static constexpr const char* kPassword = "s3cret pw!";

  // uploadReply: ack, none, nack or close; extra: further peer options.
  bool Start(const QString& uploadReply = QStringLiteral("ack"), const QStringList& extra = {});
  void Stop() { proc_.Stop(); }

  quint16 Port() const { return port_; }
  QString Folder() const { return dir_.path(); }
  // The file the collector stored for a logger.
  QByteArray Stored(const QString& serialNumber, const QString& name) const;

  struct Upload {
    QString serialNumber, name;
    qint64 size = 0;
    QByteArray md5;
  };
  // The uploads the collector received whole, in order.
  QList<Upload> Uploads();
  // The login lines as received, in order.
  QList<QByteArray> Logins();
  bool Saw(const QByteArray& text, int ms = kWaitMs);
  QByteArray Output() { return proc_.Output(); }

 private:
  QTemporaryDir dir_;
  PeerProcess proc_;
  quint16 port_ = 0;
};

// md5sum's digest of a file, so a check does not rest on our own MD5.
QByteArray Md5sum(const QString& path);

}  // namespace ztTest
