/*
 * Runs YMODEM transfers through noisy_relay.py. RunOurs puts our transfer code on one side through
 * a ztProcessDriver and lrzsz's sb or rb behind the relay. RunLrzsz puts lrzsz on both sides as a
 * yardstick. Both take the relay options from the same NoisyLine and keep the log beside the
 * output folder. Each judges the result by comparing files byte for byte.
 */
#include "support/NoisyLine.h"

#include "drivers/Driver.h"
#include "support/Peer.h"
#include "support/ProcessDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <chrono>
#include <thread>

namespace ztTest {

namespace {

// Side A is the lrzsz program in RunOurs. When receiving, its sb sends, so the stall applies to
// data going a2b. The rates are written with one decimal, e.g. 2000 → "2000.0".
QStringList RelayArgs(const NoisyLine& l, bool dataFromA) {
  QStringList a{PeerScript("noisy_relay.py"),
                "--seed",
                QString::number(l.seed),
                "--flip",
                QString::number(l.flipEvery, 'f', 1),
                "--drop",
                QString::number(l.dropEvery, 'f', 1),
                "--stall-at",
                QString::number(l.stallAt),
                "--stall-ms",
                QString::number(l.stallMs),
                "--stall-dir",
                dataFromA ? "a2b" : "b2a",
                "--rate",
                QString::number(l.bytesPerSecond, 'f', 1),
                "--delay-ms",
                QString::number(l.delayMs)};
  return a;
}

// For outDir /t/out1 this gives /t/out1/../relay-out1.log, keeping the log out of the folder
// scanned for cut files.
QString LogFile(const QString& outDir) { return outDir + "/../relay-" + QFileInfo(outDir).fileName() + ".log"; }

// Removed once read, so a later run with the same folder starts with an empty log.
QString TakeLog(const QString& path) {
  QByteArray b = ReadFile(path);
  QFile::remove(path);
  return QString::fromLocal8Bit(b);
}

bool Same(const QString& a, const QString& b) {
  QFileInfo fb(b);
  // Requiring b to exist keeps a missing arrival from passing as a match.
  return fb.exists() && ReadFile(a) == ReadFile(b);
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TransferRun RunOurs(const NoisyLine& line, bool receive, const QString& file, const QString& outDir, int limitMs) {
  TransferRun run;
  const QString name = QFileInfo(file).fileName();
  QStringList args = RelayArgs(line, receive);
  args << "--";
  if (receive)
    args << "sb" << "--ymodem" << "-k" << file;
  else
    args << "rb" << "--ymodem";
  QString log = LogFile(outDir);
  ztProcessDriver d(Python3(), args, outDir, log);
  auto t0 = std::chrono::steady_clock::now();
  if (!d.Open() || !d.StartTransfer(receive ? ztTransferYModemReceive : ztTransferYModemSend,
                                    receive ? outDir : file, 0)) {
    run.error = d.LastError;
    return run;
  }
  int r = 0;
  auto until = t0 + std::chrono::milliseconds(limitMs);
  // TransferStep returns 0 while running, 1 on success and a negative value on failure. The loop
  // polls every millisecond until the limit.
  while (r == 0 && std::chrono::steady_clock::now() < until) {
    r = d.TransferStep();
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.seconds = Since(t0);
  run.finished = r == 1;
  if (r == 0) {
    d.AbortTransfer();
    run.error = "still running at the limit";
  } else if (r < 0) {
    run.error = d.LastError;
  }
  // rb writes its file before it ends; give it the time to.
  d.WaitForExit(receive ? 5000 : 20000);
  d.Close();
  run.log = TakeLog(log);
  // When sending, the arrived file is looked for under its lowercased name.
  const QString arrived = outDir + "/" + (receive ? name : name.toLower());
  run.intact = Same(file, arrived);
  if (receive) {
    // Any other file in outDir, hidden ones included, that differs from the source counts as a cut
    // file left by our receiver.
    for (const QString& f : QDir(outDir).entryList(QDir::Files | QDir::Hidden))
      if (!Same(file, outDir + "/" + f)) run.cutFile = true;
  }
  return run;
}

TransferRun RunLrzsz(const NoisyLine& line, bool receive, const QString& file, const QString& outDir, int limitMs) {
  TransferRun run;
  const QString name = QFileInfo(file).fileName();
  // The program on side A is the one in the same place as lrzsz in RunOurs.
  QStringList sb{"sb", "--ymodem", "-k", file}, rb{"rb", "--ymodem"};
  QStringList args = RelayArgs(line, receive);
  // "---" separates side A's command from side B's.
  args << "--" << (receive ? sb : rb) << "---" << (receive ? rb : sb);
  // Inserted right after the script path: for limitMs 90000 this gives "--timeout 90".
  args.insert(1, "--timeout");
  args.insert(2, QString::number(limitMs / 1000));
  QString log = LogFile(outDir);
  ztProcessDriver d(Python3(), args, outDir, log);
  auto t0 = std::chrono::steady_clock::now();
  if (!d.Open()) {
    run.error = d.LastError;
    return run;
  }
  // The wait runs 20 s past the relay's own timeout. Only exit code 0 counts as finished.
  int code = d.WaitForExit(limitMs + 20000);
  run.seconds = Since(t0);
  run.finished = code == 0;
  if (!run.finished) run.error = "lrzsz ended with " + QByteArray::number(code);
  d.Close();
  run.log = TakeLog(log);
  run.intact = Same(file, outDir + "/" + name);
  return run;
}

}  // namespace ztTest
