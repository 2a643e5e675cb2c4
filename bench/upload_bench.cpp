// A 1 MB file to 20 loggers through the upload runs, stepped by a 1 ms timer
// as the upload window steps them, against the command-line tools in a shell
// loop on the same servers: FTP against "curl -T", MQTT against
// "mosquitto_pub -f". Prints the times, their ratio and the longest tick.
// Plain main: one run of each, as the figures in bench/README.md were made.
#include "fleet/FtpUpload.h"
#include "fleet/MqttUpload.h"

#include "support/Mosquitto.h"
#include "support/Peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using ztTest::Mosquitto;

namespace {

constexpr int kLoggers = 20;
constexpr int kFileSize = 1024 * 1024;

// longestTickState keeps, as an int, the run's state just before its longest tick, so the printout
// can say which phase that tick belonged to.
struct Figures {
  double seconds = 0;
  double longestTickMs = 0;
  int longestTickState = 0;
  int ticks = 0;
  bool ok = false;
};

// Steps run with a 1 ms timer until it ends, like the window's transfer timer.
template <typename Run>
Figures Drive(Run& run) {
  // ticks, longestTickMs and ok are filled in by the timer handler; seconds covers everything from
  // here until the loop quits.
  Figures f;
  QElapsedTimer total, tick;
  total.start();
  QTimer timer;
  timer.setInterval(1);
  QEventLoop loop;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // The timer stops on entry and restarts only after Tick returns, so a slow tick cannot pile up
    // queued timeouts. Each tick therefore starts at least 1 ms after the previous one ended.
    timer.stop();
    tick.start();
    // The state is read before Tick because the cost of a tick belongs to the work of the state it
    // began in. A tick that moves the run into Completed is charged to the state before it.
    const auto before = run.GetState();
    const auto st = run.Tick();
    const double ms = tick.nsecsElapsed() / 1e6;
    if (ms > f.longestTickMs) {
      f.longestTickMs = ms;
      f.longestTickState = int(before);
    }
    ++f.ticks;
    // Completed and Failed both end the loop, but ok is true only for Completed. No time limit
    // applies, so a run that never reaches either state keeps the loop turning.
    if (st == Run::State::Completed || st == Run::State::Failed) {
      f.ok = st == Run::State::Completed;
      loop.quit();
      return;
    }
    timer.start();
  });
  timer.start();
  loop.exec();
  f.seconds = total.nsecsElapsed() / 1e9;
  return f;
}

// The time covers the whole shell, including starting each tool. The extra "sh" becomes $0, so
// args arrive as $1, $2 and so on. A nonzero exit is reported, but its time is still returned and
// used in the ratio.
double Shell(const QString& script, const QStringList& args) {
  QElapsedTimer t;
  t.start();
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start("sh", QStringList{"-c", script, "sh"} + args);
  p.waitForFinished(600000);
  if (p.exitCode() != 0) std::fprintf(stderr, "shell loop failed: %s\n", qPrintable(script));
  return t.nsecsElapsed() / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  // The shell tools need the bytes on disk. The runs take the same bytes from memory.
  const QString file = dir.path() + "/QX-x15LOGGERFWV1.bin";
  const QByteArray data = ztTest::RandomBytes(kFileSize, 1);
  ztTest::WriteFile(file, data);
  QStringList sns;
  for (int i = 0; i < kLoggers; ++i) sns << QString::number(100001 + i);

  // FTP
  QDir().mkpath(dir.path() + "/ftp");
  ztTest::PeerProcess ftpd;
  const quint16 ftpPort = ztTest::FreePort();
  // The result of Start is not checked here. Readiness is decided by WaitListening alone, within
  // 15 s.
  ftpd.Start(ztTest::Python3(),
             {ztTest::PeerScript("ftp_server.py"), QString::number(ftpPort), dir.path() + "/ftp", "u", "p"});
  if (!ztTest::WaitListening(ftpPort, 15000)) {
    std::fprintf(stderr, "no FTP server\n");
    return 1;
  }
  ztFtpUpload::Settings fs;
  fs.address = QStringLiteral("127.0.0.1:%1").arg(ftpPort);
  fs.user = "u";
  fs.password = "p";
  fs.localName = "QX-x15LOGGERFWV1.bin";
  QList<ztFtpUpload::Logger> loggers;
  for (const QString& sn : sns) loggers.append({sn, ""});
  ztFtpUpload ftp;
  ftp.Start(fs, loggers, data);
  const Figures ftpRun = Drive(ftp);
  // Each curl upload goes to its own name, curl_0.bin to curl_19.bin. The loop leaves with status
  // 1 at the first failed upload.
  const double curlLoop = Shell(
      "i=0; while [ $i -lt 20 ]; do curl -s -T \"$1\" ftp://u:p@127.0.0.1:$2/%2Fcurl_$i.bin || exit 1; i=$((i+1)); done",
      {file, QString::number(ftpPort)});

  // MQTT
  Mosquitto broker;
  if (!broker.Start(nullptr, {Mosquitto::Kind::Plain})) {
    std::fprintf(stderr, "no broker: %s\n", qPrintable(broker.Error()));
    return 1;
  }
  const quint16 mqttPort = broker.Port(Mosquitto::Kind::Plain);
  ztMqttUpload::Settings ms;
  ms.host = "127.0.0.1";
  ms.port = mqttPort;
  ms.clientId = "bench";
  ms.user = Mosquitto::kUser;
  ms.password = Mosquitto::kPassword;
  ztMqttUpload mqtt;
  mqtt.Start(ms, sns, data, 1);
  const Figures mqttRun = Drive(mqtt);
  // Each publish sends the whole file as one QoS 1 message to ZAVO/<i>/fw/set, with i running from
  // 0 to 19.
  const double pubLoop = Shell(
      "i=0; while [ $i -lt 20 ]; do mosquitto_pub -h 127.0.0.1 -p $2 -u \"$3\" -P \"$4\" -q 1 -t ZAVO/$i/fw/set "
      "-f \"$1\" || exit 1; i=$((i+1)); done",
      {file, QString::number(mqttPort), Mosquitto::kUser, Mosquitto::kPassword});

  std::printf("1 MB file to %d loggers, one run each\n", kLoggers);
  // A ratio above 1 means the run was slower than the tool loop. For example, 4.00 s against 2.00
  // s prints 2.00.
  std::printf("FTP  run %s: %.2f s, %d ticks, longest tick %.1f ms (state %d); curl -T loop %.2f s; ratio %.2f\n",
              ftpRun.ok ? "completed" : "FAILED", ftpRun.seconds, ftpRun.ticks, ftpRun.longestTickMs,
              ftpRun.longestTickState, curlLoop,
              ftpRun.seconds / curlLoop);
  std::printf("MQTT run %s: %.2f s, %d ticks, longest tick %.1f ms (state %d); mosquitto_pub -f loop %.2f s; "
              "ratio %.2f\n",
              mqttRun.ok ? "completed" : "FAILED", mqttRun.seconds, mqttRun.ticks, mqttRun.longestTickMs,
              mqttRun.longestTickState, pubLoop,
              mqttRun.seconds / pubLoop);
  // The exit status reflects only the two runs. A failed shell loop is printed but does not change
  // it.
  return ftpRun.ok && mqttRun.ok ? 0 : 1;
}
