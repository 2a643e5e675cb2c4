#pragma once
#include <QString>

// One upload run as the upload window steps it, whichever way the file goes
// (FTP, MQTT, TCP). Each kind is started with settings of its own; from then
// on the window only ticks it, reads how far it got and stops it.
// No widgets: the window turns these into its controls.
class ztUploadRun {
 public:
  enum class Outcome { Running, Completed, Failed };

  virtual ~ztUploadRun() = default;

  // One step of the run.
  virtual Outcome Step() = 0;
  // Ends the run at once; the outcome stays as it was.
  virtual void Stop() = 0;

  // The server took the login (the run may have ended since).
  virtual bool Connected() const = 0;
  // The logger in progress; below 0 before the first.
  virtual int RunIndex() const = 0;
  // Loggers done completely, from the first.
  virtual int DoneCount() const = 0;
  // The progress bar's value and range; a range below 1 is not known yet.
  virtual int Progress() const = 0;
  virtual int ProgressMax() const = 0;
  // Waiting for the peer (the hourglass).
  virtual bool Waiting() const { return false; }
  // The status line's text for the run's present step; empty leaves the line
  // as it is. After a failure, a text here is shown before the message box.
  virtual QString StatusText() const = 0;
  // The status line after a failure, and the message box that follows it
  // when there is one.
  virtual QString FailText() const = 0;
  virtual QString MessageText() const = 0;
  // The message identifier used last, for runs that number their messages;
  // below 0 for the others.
  virtual int SeqNr() const { return -1; }

 protected:
  // A kind's own state as the window sees it.
  template <typename State>
  static Outcome OutcomeOf(State s) {
    return s == State::Completed ? Outcome::Completed : s == State::Failed ? Outcome::Failed : Outcome::Running;
  }
};
