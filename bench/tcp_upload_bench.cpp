// A 1 MB configuration file (AES blocks) and a 1 MB firmware file (plain)
// through the TCP upload run to the Python data collector on 127.0.0.1,
// stepped by a 1 ms timer as the upload window steps it, against the same
// bytes over a plain socket (the same login by hand, then one write of the
// whole file, until the collector's ACK). Prints the times, their ratio and
// the longest tick; also the run ticked in a tight loop, which shows what the
// one-piece-per-tick rule costs apart from the timer.
// Plain main: one run of each, as the figures in bench/README.md were made.
#include "fleet/TcpUpload.h"

#include "common/Md5.h"
#include "support/Collector.h"
#include "support/Peer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kFileSize = 1024 * 1024;

struct Figures {
  double seconds = 0;
  double longestTickMs = 0;
  int ticks = 0;
  bool ok = false;
};

Figures Drive(ztTcpUpload& run, bool timer) {
  Figures f;
  QElapsedTimer total, tick;
  total.start();
  auto step = [&] {
    tick.start();
    const auto st = run.Tick();
    f.longestTickMs = std::max(f.longestTickMs, tick.nsecsElapsed() / 1e6);
    ++f.ticks;
    return st == ztTcpUpload::State::Completed || st == ztTcpUpload::State::Failed;
  };
  if (timer) {
    QTimer t;
    t.setInterval(1);
    QEventLoop loop;
    QObject::connect(&t, &QTimer::timeout, [&] {
      t.stop();
      if (step()) return loop.quit();
      t.start();
    });
    t.start();
    loop.exec();
  } else {
    while (!step()) QCoreApplication::processEvents();
  }
  f.seconds = total.nsecsElapsed() / 1e9;
  f.ok = run.GetState() == ztTcpUpload::State::Completed;
  return f;
}

// The same upload by hand over a plain socket: challenge, login, one write.
double PlainSocket(quint16 port, const QByteArray& data) {
  QElapsedTimer t;
  t.start();
  QTcpSocket s;
  s.connectToHost("127.0.0.1", port);
  if (!s.waitForConnected(5000)) return -1;
  QByteArray in;
  while (!in.contains('\r') && s.waitForReadyRead(5000)) in += s.readAll();
  const QByteArray challenge = in.mid(4, in.indexOf('\r') - 4);
  const QByteArray response = Md5Hex(QByteArray(ztTest::Collector::kPassword) + challenge);
  s.write("MODULE=ZAVO&INT=3600&SN=900001&NAME=plain.bin&CMD=8&SIZE=" + QByteArray::number(data.size()) +
          "&USR=\"bench\"&PSW=\"" + response + "\"&AES=0\r\n");
  s.write(data);
  in.clear();
  while (!in.contains("ACK\r") && s.waitForReadyRead(30000)) in += s.readAll();
  const double seconds = t.nsecsElapsed() / 1e9;
  return in.contains("ACK\r") ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ztTest::Collector collector;
  if (!collector.Start()) {
    std::fprintf(stderr, "no collector\n");
    return 1;
  }
  const QByteArray data = ztTest::RandomBytes(kFileSize, 2);
  const double plain = PlainSocket(collector.Port(), data);
  std::printf("1 MB, one logger; plain socket with the same login: %.3f s\n", plain);
  bool ok = plain > 0;
  for (bool firmware : {false, true}) {
    for (bool timer : {true, false}) {
      ztTcpUpload::Settings s;
      s.host = "127.0.0.1";
      s.port = collector.Port();
      s.user = "bench";
      s.password = ztTest::Collector::kPassword;
      s.firmware = firmware;
      s.encryption = !firmware;
      s.fileName = firmware ? "fw.bin" : "site.cfg";
      ztTcpUpload run;
      run.Start(s, {"900002"}, data);
      const Figures f = Drive(run, timer);
      ok = ok && f.ok;
      std::printf("%-22s %-11s %s: %.3f s, %d ticks, longest tick %.1f ms; ratio to the plain socket %.1f\n",
                  firmware ? "firmware (plain)" : "configuration (AES)", timer ? "1 ms timer" : "tight loop",
                  f.ok ? "completed" : "FAILED", f.seconds, f.ticks, f.longestTickMs, f.seconds / plain);
    }
  }
  return ok ? 0 : 1;
}
