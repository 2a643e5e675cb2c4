// YMODEM receiver and sender fed arbitrary bytes from the line.
#include "drivers/YModem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

// Delivers the fuzz input a few bytes per step, as a line would.
class LineDriver : public ztDriver {
 public:
  LineDriver(const uint8_t* data, size_t size) : data_(data), size_(size) { open_ = true; }
  int ReadByte(uint8_t& b) override {
    if (pos_ >= size_ || pos_ >= window_) return 0;
    b = data_[pos_++];
    return 1;
  }
  bool Write(const uint8_t*, int count) override { return count >= 0; }
  using ztDriver::Write;
  bool Exhausted() const { return pos_ >= size_; }
  void Open(size_t n) { window_ = pos_ + n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t window_ = 0;
};

// Time moves on with every look at the clock, so waits for quiet and the
// time-outs end within an input.
class FastClock : public ztClock {
 public:
  qint64 NowMs() override { return now_ += 25; }

 private:
  qint64 now_ = 0;
};

QTemporaryDir& Work() {
  static QTemporaryDir dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool send = data[0] & 1;
  const size_t chunk = 1 + data[1] % 64;
  QString in = Work().path() + "/in";
  QString out = Work().path() + "/out";
  static bool made = [&] {
    QDir().mkpath(out);
    QFile f(in);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QByteArray(3000, 'z'));
    return true;
  }();
  if (!made) std::abort();

  LineDriver d(data + 2, size - 2);
  FastClock clock;
  d.SetTransferClock(clock);
  if (!d.StartTransfer(send ? ztTransferYModemSend : ztTransferYModemReceive, send ? in : out, 0)) std::abort();
  int r = 0;
  while (r == 0 && !d.Exhausted()) {
    d.Open(chunk);
    r = d.TransferStep();
    if (d.TransferProgress() < 0) std::abort();
    // A file of a known size never holds more than announced.
    if (send && d.Engine() && d.Engine()->Done() > d.Engine()->Total()) std::abort();
  }
  if (r == 0) d.AbortTransfer();
  if (!send) {
    QDir o(out);
    // Nothing lands beside the download folder.
    if (QDir(Work().path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size() != 2) std::abort();
    if (!o.isEmpty()) {
      o.removeRecursively();
      QDir().mkpath(out);
    }
  }
  return 0;
}
