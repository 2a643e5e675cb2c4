#pragma once
#include <QByteArray>
#include <QList>

#include <cstdint>

// Display modes: the low two bits pick how bytes are shown; the bit of value 4
// adds timestamps to history lines.
enum ztDisplayMode : unsigned {
  ztDisplayText = 1,
  ztDisplayHex = 2,
  ztDisplayMixed = 3,
  ztDisplayTimestamps = 4,
  // What a session starts with and returns to on every connect.
  ztDisplayDefault = ztDisplayText | ztDisplayTimestamps,
};

// The terminal screen as the logger draws it: an 8-bit text buffer with a
// write position, not a character grid. Lines are separated by CR LF that the
// screen inserts itself; received CR and LF only end lines. Completed lines
// come out for the history.
class ztScreen {
 public:
  static constexpr int kMaxChars = 4096;
  static constexpr int kDropChars = 2048;

  // Low two bits of the display mode (1 text, 2 hexadecimal, 3 mixed).
  void SetMode(unsigned mode) { mode_ = (mode & 3) ? (mode & 3) : ztDisplayText; }
  unsigned Mode() const { return mode_; }

  // Puts one received byte on the screen. Lines that end are appended to
  // *lines. Returns true when the byte was a form feed (the screen was cleared).
  bool Put(uint8_t byte, QList<QByteArray>* lines);

  // Empties the buffer and puts the write position and line start at 0.
  void Clear();
  // Keeps the buffer at most kMaxChars long by dropping kDropChars at once.
  bool Trim();

  const QByteArray& Text() const { return text_; }
  int CursorPos() const { return cursor_; }
  int LineStart() const { return lineStart_; }
  uint8_t PreviousByte() const { return prev_; }
  void SetPreviousByte(uint8_t b) { prev_ = b; }

  // Moves the write position (clamped to the text), e.g. for local echo hooks.
  void SetCursorPos(int pos);
  // Appends text at the end and moves the write position past it; the line
  // start stays (used when the operator asks for actual values).
  void AppendRaw(const QByteArray& text);
  // Inserts text before the first occurrence of marker and advances the write
  // position and line start by its length. False when marker is absent.
  bool InsertBefore(const QByteArray& marker, const QByteArray& text);

  // Lines as a multi-line text box shows them (split at CR LF; a final CR LF
  // adds no empty line).
  QList<QByteArray> Lines() const;


  // The piece of text that shows a byte in the given mode (empty: nothing).
  static QByteArray Piece(unsigned mode, uint8_t byte);

 private:
  void EndLine(QList<QByteArray>* lines);
  void WriteChar(char c);

  QByteArray text_;
  int cursor_ = 0;
  int lineStart_ = 0;
  uint8_t prev_ = 0;
  unsigned mode_ = ztDisplayText;
};

// What the session must do after a screen refresh, in this order.
struct ztScreenActions {
  int sendCr = 0;              // CRs to write (with a flush) because "Running" showed
  bool readyChanged = false;   // the ready flag changed: tell the main window
  // The YMODEM command the logger's prompt asks for: it receives, so we send,
  // or the other way round.
  enum YModem { NoYModem = 0, YModemReceive = 1, YModemSend = 2 } ymodem = NoYModem;
  bool bootloaderWarning = false;  // the power warning was put on the screen
  enum Serial { None, Reboot, PowerDown, ReplayPassword, ArmPassword } serial = None;
};

// Session state the recognisers read and change.
struct ztScreenFlags {
  bool ready = false;
  bool actionTaken = false;      // ScreenActionTaken
  bool serialPort = false;
  bool passwordCaptured = false;
};

// Trims the screen and runs the recognisers over its text: the ready state,
// the YMODEM prompts, the bootloader warning and, on serial sessions, the
// reboot, power-down and factory password screens.
ztScreenActions ztRefreshScreen(ztScreen& screen, ztScreenFlags& flags);

extern const char* const kBootloaderWarning;
