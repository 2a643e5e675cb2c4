#pragma once
#include "drivers/Driver.h"
#include "support/Peer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace ztTest {

// tests/peers/modbus_slave.py (python3-pymodbus) as slave 1, reached through
// a real driver: over a socat pty pair with the serial driver (RTU or ASCII
// framing), or over loopback TCP with the TCP driver and no serial number
// (RTU framing).
class ModbusPeer {
 public:
  enum Link { SerialRtu, SerialAscii, TcpRtu };

  // One value of the slave's datastore, as the peer describes it.
  struct Tag {
    QByteArray name;
    bool holding = true;
    int address = 0;
    int type = 0;
    double value = 0;
  };

  ~ModbusPeer();
  // Starts the peer and opens a linked driver to it; false with why. A
  // slave with delayMs answers every request that much later.
  bool Start(Link link, QString* why, int delayMs = 0);
  void Stop();
  ztDriver& Driver() { return *driver_; }
  bool Rtu() const { return link_ != SerialAscii; }
  const QList<Tag>& Tags() const { return tags_; }
  // Holding registers as the peer's datastore holds them now.
  QList<int> HoldingRegisters(int address, int count);
  // The baud rate of the serial line (for wire-time figures).
  static constexpr int kBaud = 115200;

 private:
  Link link_ = SerialRtu;
  QTemporaryDir dir_;
  std::unique_ptr<PtyPair> pty_;
  PeerProcess peer_;
  std::unique_ptr<ztDriver> driver_;
  QList<Tag> tags_;
  qsizetype seen_ = 0;
};

}  // namespace ztTest
