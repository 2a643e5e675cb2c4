// Deliberate data races of our own, each reached one way: after a peer
// program was started while a second thread ran (spawn), in a lambda run by a
// QTimer (timer), in a lambda run on a QThread (qthread). Built only under
// ThreadSanitizer; each case passes when the sanitizer reports its race with
// the suppressions in force, so a suppression that names too much, or a peer
// start that leaves the sanitizer blind, fails it.
#include "support/Peer.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

int spawnRace = 0;
int timerRace = 0;
int qthreadRace = 0;

namespace {

// The relaxed flag orders the writes in time but, as meant, gives the
// sanitizer no happens-before edge between them.
std::atomic<bool> written{false};

void WriteThenFlag(int* target) {
  *target = 1;
  written.store(true, std::memory_order_relaxed);
}

void WaitThenWrite(int* target) {
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  *target = 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const char* which = argc > 1 ? argv[1] : "";
  if (std::strcmp(which, "spawn") == 0) {
    std::atomic<bool> stop{false};
    std::thread idle([&] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ztTest::PeerProcess peer;
    if (!peer.Start(QStringLiteral("true"), {}) || peer.WaitForExit(ztTest::kWaitMs) != 0) return 2;
    stop = true;
    idle.join();
    std::thread writer(WriteThenFlag, &spawnRace);
    WaitThenWrite(&spawnRace);
    writer.join();
  } else if (std::strcmp(which, "timer") == 0) {
    std::thread writer(WriteThenFlag, &timerRace);
    QTimer::singleShot(0, &app, [&] {
      WaitThenWrite(&timerRace);
      app.quit();
    });
    app.exec();
    writer.join();
  } else if (std::strcmp(which, "qthread") == 0) {
    QThread* t = QThread::create([] { WriteThenFlag(&qthreadRace); });
    t->start();
    WaitThenWrite(&qthreadRace);
    t->wait();
    delete t;
  } else {
    std::fprintf(stderr, "usage: tsan_races spawn|timer|qthread\n");
    return 2;
  }
  return 0;
}
