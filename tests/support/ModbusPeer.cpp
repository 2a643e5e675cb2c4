/*
 * Starts modbus_slave.py and connects a real driver to it, over a socat pty pair with the COM
 * driver or over loopback TCP. Start works in order: launch the peer, wait for "ready", read the
 * tag manifest it wrote, then connect the driver. Any failure goes through fail, which adds the
 * peer's output to why and stops everything. seen_ marks how much of the peer's output has been
 * consumed, so HoldingRegisters matches only replies that came after it.
 */
#include "support/ModbusPeer.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "drivers/DriverCOM.h"
#include "drivers/DriverTCP.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ztTest {

namespace {
// The COM number whose port name is pinned in the settings file to the pty's A end.
constexpr int kCom = 91;
}

ModbusPeer::~ModbusPeer() { Stop(); }

void ModbusPeer::Stop() {
  if (driver_) driver_->Close();
  driver_.reset();
  peer_.Stop();
  if (pty_) pty_->Stop();
}

bool ModbusPeer::Start(Link link, QString* why, int delayMs) {
  link_ = link;
  // Stopping here means a failed Start leaves no process, pty or driver behind.
  auto fail = [&](const QString& text) {
    if (why) *why = text + "\n" + QString::fromLocal8Bit(peer_.Output());
    Stop();
    return false;
  };
  if (!dir_.isValid()) return fail("no temporary folder");
  const QString manifest = dir_.path() + "/tags.json";
  QStringList args = {PeerScript("modbus_slave.py"), "--manifest", manifest, "--framer",
                      link == SerialAscii ? "ascii" : "rtu"};
  if (delayMs > 0) args << "--delay-ms" << QString::number(delayMs);
  quint16 port = 0;
  if (link == TcpRtu) {
    port = FreePort();
    if (!port) return fail("no free port");
    args << "--tcp" << QString::number(port);
  } else {
    pty_ = std::make_unique<PtyPair>();
    if (!pty_->Start()) return fail("socat pty pair did not start");
    ztIniFile ini(ztPaths::SettingsFile());
    // The SERIALPORTS entry maps COM91 to the pty's A path, so the COM driver opened on that name
    // talks to the peer listening on B.
    if (!ini.WriteString("SERIALPORTS", "COM" + QByteArray::number(kCom), QFile::encodeName(pty_->A())))
      return fail("cannot pin the serial port");
    args << "--serial" << pty_->B();
  }
  if (!peer_.Start(Python3(), args)) return fail("the peer did not start");
  // The wait also ends if the peer exits, and the second Running check turns that exit into a
  // failure.
  if (!WaitUntil([&] { return peer_.Output().contains("ready\n") || !peer_.Running(); }, kWaitMs) ||
      !peer_.Running())
    return fail("the peer did not get ready");
  // Skips the start-up output so that it is never taken for a reply.
  seen_ = peer_.Output().size();

  QJsonArray list = QJsonDocument::fromJson(ReadFile(manifest)).array();
  tags_.clear();
  for (const QJsonValue& v : list) {
    const QJsonObject o = v.toObject();
    tags_.append({o["name"].toString().toLatin1(), o["holding"].toBool(), o["address"].toInt(), o["type"].toInt(),
                  o["value"].toDouble()});
  }
  if (tags_.isEmpty()) return fail("the peer wrote no tags");

  if (link == TcpRtu) {
    driver_ = std::make_unique<ztDriverTCP>("127.0.0.1", port, QByteArray(), QByteArray(), QByteArray(), false, 0, 0,
                                            QByteArray(), QByteArray(), 0.0);
  } else {
    driver_ = std::make_unique<ztDriverCOM>("COM" + QString::number(kCom), uint32_t(kBaud), 0, 8u, 1u, 0u);
  }
  if (!ztConnectDriver(*driver_, QByteArray())) return fail("driver: " + QString::fromLatin1(driver_->LastError));
  return true;
}

QList<int> ModbusPeer::HoldingRegisters(int address, int count) {
  peer_.Write("hr " + QByteArray::number(address) + " " + QByteArray::number(count) + "\n");
  QList<int> out;
  WaitUntil(
      [&] {
        const QByteArray all = peer_.Output();
        // Searching from seen_ keeps an earlier reply from being read twice. Example: "hr 5 7\n"
        // at 0 gives mid(3, 3) = "5 7", so the result is {5, 7}.
        const qsizetype at = all.indexOf("hr ", seen_);
        const qsizetype end = at < 0 ? -1 : all.indexOf('\n', at);
        if (end < 0) return false;
        for (const QByteArray& v : all.mid(at + 3, end - at - 3).split(' ')) out.append(v.toInt());
        seen_ = end;
        return true;
      },
      kWaitMs);
  // If no reply arrives in time, the list comes back empty.
  return out;
}

}  // namespace ztTest
