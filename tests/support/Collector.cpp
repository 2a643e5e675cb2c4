/*
 * Runs the tunnel server script as a collector and reads its results back from the script's output
 * and the collector's folder. Start must come first: it picks a free port, launches the peer and
 * waits for LISTENING. Uploads, Logins and Saw then rescan the whole output gathered so far on
 * each call.
 */
#include "support/Collector.h"

#include "support/Spawn.h"

namespace ztTest {

bool Collector::Start(const QString& uploadReply, const QStringList& extra) {
  // Without the temporary folder there is nowhere for --collect to store uploads.
  if (!dir_.isValid()) return false;
  port_ = FreePort();
  QStringList args{PeerScript("tunnel_server.py"), "--bind", "127.0.0.1", "--port", QString::number(port_),
                   "--challenge", kChallenge, "--password", kPassword, "--reply", "ACK+TLA", "--reply-delay", "0",
                   "--collect", dir_.path(), "--upload-reply", uploadReply};
  if (!proc_.Start(Python3(), args + extra)) return false;
  return Saw("LISTENING", kWaitMs);
}

QByteArray Collector::Stored(const QString& serialNumber, const QString& name) const {
  return ReadFile(dir_.path() + "/" + serialNumber + "_" + name);
}

QList<Collector::Upload> Collector::Uploads() {
  QList<Upload> out;
  for (const QByteArray& line : proc_.Output().split('\n')) {
    if (!line.startsWith("FILE ")) continue;
    const QList<QByteArray> f = line.trimmed().split(' ');
    // A FILE line must have exactly five blank-separated words: the tag, serial number, name, size
    // and MD5.
    if (f.size() != 5) continue;
    out.append({QString::fromLatin1(f[1]), QString::fromLatin1(f[2]), f[3].toLongLong(), f[4]});
  }
  return out;
}

QList<QByteArray> Collector::Logins() {
  QList<QByteArray> out;
  for (const QByteArray& line : proc_.Output().split('\n')) {
    // The login is sent as hex, so the decoded bytes may hold anything, blanks included.
    if (line.startsWith("LOGIN ")) out.append(QByteArray::fromHex(line.mid(6).trimmed()));
  }
  return out;
}

bool Collector::Saw(const QByteArray& text, int ms) {
  return WaitUntil([&] { return proc_.Output().contains(text); }, ms);
}

// The first 32 characters of md5sum's output are the hex digest.
QByteArray Md5sum(const QString& path) { return Run("md5sum", {path}).out.left(32); }

}  // namespace ztTest
