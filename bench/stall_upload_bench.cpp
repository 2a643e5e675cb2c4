// Longest stall of the user-interface thread during upload runs, stepped by a
// 1 ms timer as the upload window steps them, with a probe asking the thread
// for an answer every 20 ms:
// - FTP upload of 3 MB to a server throttled to 500 kB/s;
// - FTP upload to a server that takes the file but never sends its final
//   reply (the run ends at the 30 s response limit);
// - the same, stopped by the user 3 s into the run (Stop's own time);
// - the scheduler's FTP delivery to that server;
// - MQTT upload of 10 KB files to many loggers: time per logger.
// Plain main, one line per scenario; a last argument picks one group:
//   build/bench/bench_stall_upload_bench [mqtt-loggers] [ftp|delivery|mqtt]
#include "drivers/Driver.h"
#include "fleet/FtpUpload.h"
#include "fleet/MqttUpload.h"
#include "fleet/ScheduleDelivery.h"
#include "fleet/ScheduleRequest.h"

#include "support/Mosquitto.h"
#include "support/Peer.h"
#include "support/StallProbe.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

using ztTest::Mosquitto;

namespace {

struct Figures {
  double seconds = 0;
  double stallMs = 0;
  bool ended = false;
};

// Calls step from a 1 ms timer until it says done (or limitMs passes), with
// the probe watching; at stopAtMs (if set) calls stop once.
Figures Drive(const std::function<bool()>& step, int limitMs, int stopAtMs = -1,
              const std::function<void()>& stop = {}) {
  Figures f;
  ztBench::StallProbe probe;
  QElapsedTimer total;
  QTimer timer;
  timer.setInterval(1);
  QEventLoop loop;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    timer.stop();
    if (stopAtMs >= 0 && total.elapsed() >= stopAtMs) {
      stop();
      f.ended = true;
      loop.quit();
      return;
    }
    if (step()) {
      f.ended = true;
      loop.quit();
      return;
    }
    if (total.elapsed() > limitMs) {
      loop.quit();
      return;
    }
    timer.start();
  });
  probe.Start();
  total.start();
  timer.start();
  loop.exec();
  // A last round through the event loop lets the probe's pending ping count.
  QCoreApplication::processEvents();
  f.stallMs = probe.Stop();
  f.seconds = total.nsecsElapsed() / 1e9;
  return f;
}

bool StartFtp(ztTest::PeerProcess& p, quint16 port, const QString& root, const QStringList& extra) {
  QDir().mkpath(root);
  return p.Start(ztTest::Python3(), QStringList{ztTest::PeerScript("ftp_server.py"), QString::number(port), root, "u",
                                                "p"} +
                                        extra) &&
         ztTest::WaitListening(port, 15000);
}

ztFtpUpload::Settings FtpSettings(quint16 port) {
  ztFtpUpload::Settings s;
  s.address = QStringLiteral("127.0.0.1:%1").arg(port);
  s.user = "u";
  s.password = "p";
  s.localName = "QX-x15LOGGERFWV1.bin";
  return s;
}

bool FtpEnded(ztFtpUpload& run) {
  const auto st = run.Tick();
  return st == ztFtpUpload::State::Completed || st == ztFtpUpload::State::Failed;
}

void Line(const char* name, const Figures& f, const QString& outcome) {
  std::printf("%-58s longest stall %8.1f ms, %6.2f s, %s\n", name, f.stallMs, f.seconds, qPrintable(outcome));
  std::fflush(stdout);
}

QString FtpOutcome(const ztFtpUpload& run) {
  switch (run.GetState()) {
    case ztFtpUpload::State::Completed:
      return "completed";
    case ztFtpUpload::State::Failed:
      return "failed: " + run.ExceptionText() + " " + run.FailText();
    default:
      return "stopped";
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int mqttLoggers = argc > 1 ? QString(argv[1]).toInt() : 1000;
  const QString only = argc > 2 ? QString(argv[2]) : QString();
  auto group = [&](const char* name) { return only.isEmpty() || only == name; };
  QTemporaryDir dir;

  if (group("ftp")) {
    ztTest::PeerProcess slow;
    const quint16 port = ztTest::FreePort();
    if (!StartFtp(slow, port, dir.path() + "/slow", {"--limit", "500000"})) return 1;
    ztFtpUpload run;
    run.Start(FtpSettings(port), {{"100001", ""}}, ztTest::RandomBytes(3 * 1000 * 1000, 1));
    const Figures f = Drive([&] { return FtpEnded(run); }, 120000);
    Line("FTP 3 MB to a 500 kB/s server", f, FtpOutcome(run));
  }
  if (group("ftp") || group("delivery")) {
    ztTest::PeerProcess silent;
    const quint16 port = ztTest::FreePort();
    if (!StartFtp(silent, port, dir.path() + "/silent", {"--no-confirm"})) return 1;
    if (group("ftp")) {
      ztFtpUpload run;
      run.Start(FtpSettings(port), {{"100001", ""}}, ztTest::RandomBytes(1000 * 1000, 2));
      const Figures f = Drive([&] { return FtpEnded(run); }, 120000);
      Line("FTP 1 MB to a server that never confirms (30 s limit)", f, FtpOutcome(run));
    }
    if (group("ftp")) {
      ztFtpUpload run;
      run.Start(FtpSettings(port), {{"100001", ""}}, ztTest::RandomBytes(1000 * 1000, 3));
      QElapsedTimer stopTime;
      double stopMs = 0;
      const Figures f = Drive([&] { return FtpEnded(run); }, 120000, 3000, [&] {
        stopTime.start();
        run.Stop();
        stopMs = stopTime.nsecsElapsed() / 1e6;
      });
      Line("FTP to that server, Stop after 3 s", f, QStringLiteral("Stop took %1 ms").arg(stopMs, 0, 'f', 1));
    }
    if (group("delivery")) {
      ztScheduleDelivery::Settings s;
      s.code = ztSchedule::kFtp;
      s.address = QStringLiteral("127.0.0.1:%1").arg(port);
      s.user = "u";
      s.password = "p";
      s.serialNumber = "100001";
      s.request = "&HOST=t.example&PORT=37";
      auto d = ztScheduleDelivery::Make(s, ztSteadyClock());
      const Figures f = Drive([&] { return d->Step() != ztScheduleDelivery::State::Running; }, 120000);
      Line("Scheduled FTP delivery to that server", f,
           d->GetState() == ztScheduleDelivery::State::Delivered ? "delivered" : "failed: " + d->FailText());
    }
  }
  if (group("mqtt")) {
    Mosquitto broker;
    if (!broker.Start(nullptr, {Mosquitto::Kind::Plain})) {
      std::fprintf(stderr, "no broker: %s\n", qPrintable(broker.Error()));
      return 1;
    }
    QStringList sns;
    for (int i = 0; i < mqttLoggers; ++i) sns << QString::number(100001 + i);
    ztMqttUpload::Settings ms;
    ms.host = "127.0.0.1";
    ms.port = broker.Port(Mosquitto::Kind::Plain);
    ms.clientId = "bench";
    ms.user = Mosquitto::kUser;
    ms.password = Mosquitto::kPassword;
    ztMqttUpload run;
    run.Start(ms, sns, ztTest::RandomBytes(10 * 1000, 4), 1);
    const Figures f = Drive(
        [&] {
          const auto st = run.Tick();
          return st == ztMqttUpload::State::Completed || st == ztMqttUpload::State::Failed;
        },
        600000);
    const QString outcome = run.GetState() == ztMqttUpload::State::Completed
                                ? QStringLiteral("completed, %1 ms per logger")
                                      .arg(f.seconds * 1000 / std::max(1, run.DoneCount()), 0, 'f', 2)
                                : "failed: " + run.FailText();
    const QByteArray name = QStringLiteral("MQTT %1 x 10 KB").arg(mqttLoggers).toUtf8();
    Line(name.constData(), f, outcome);
  }
  return 0;
}
