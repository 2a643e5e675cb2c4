#pragma once
#include "drivers/Driver.h"

#include <QByteArray>
#include <QList>

// A scriptable driver for tests: opens as told, runs a scripted handshake,
// delivers queued bytes and records what is written and flushed.
class ztFakeDriver : public ztDriver {
 public:
  // Script
  bool openResult = true;
  QByteArray openError = "Fake open failed";
  QList<int> handshakeScript;  // results returned in turn; then 0
  bool writeFails = false;
  QByteArray incoming;         // bytes ReadByte delivers
  bool linkLost = false;       // ReadByte and Poll return -1
  int linkPendingPolls = 0;    // LinkState reports 1 for this many calls
  bool stopped = false;        // the line holds what is written back (in held)

  // Record
  QByteArray written;           // every byte accepted by Write
  QByteArray flushedUpTo;       // written as it stood at the last Flush
  int flushes = 0, opens = 0, closes = 0, polls = 0, handshakes = 0;
  QByteArray beganWith;
  bool began = false;
  QByteArray held;              // written while stopped, not yet on the line
  int drops = 0;                // DropTransferOutput calls (they drop all of held)
  bool transferDropped = false;  // the transfer's last write ran out of time

  void Feed(const QByteArray& bytes) { incoming += bytes; }
  // The line takes bytes again: what it held goes out first.
  void Resume() {
    stopped = false;
    written += held;
    held.clear();
  }
  // What the line held ran out of its time limit and was dropped, the
  // transfer's last write with it.
  void Expire() {
    held.clear();
    transferDropped = true;
  }
  QByteArray TakeWritten() {
    QByteArray w = written;
    written.clear();
    return w;
  }

  bool Open() override;
  int Handshake() override;
  bool BeginSession(const QByteArray& sn) override;
  int LinkState() override;
  int ReadByte(uint8_t& byte) override;
  bool Write(const uint8_t* data, int count) override;
  using ztDriver::Write;
  void Flush() override;
  int Poll() override;
  void Close() override;
  int PendingOutput() const override { return int(held.size()); }
  void DropTransferOutput() override {
    ++drops;
    held.clear();
  }
  bool TransferWriteDropped() const override { return transferDropped; }
};
