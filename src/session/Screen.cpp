/*
 * Keeps the terminal screen as one byte buffer with a write position (cursor_) and the start of
 * the current line (lineStart_). Put takes each received byte: CR and LF end a line through
 * EndLine, form feed empties the screen, BS and TAB move the position, and other bytes become
 * pieces for the display mode that WriteChar writes. Trim bounds the buffer and Lines splits it
 * for display. ztRefreshScreen reads the text to set the ready state and to pick transfers, the
 * bootloader warning and serial actions.
 */
#include "session/Screen.h"

#include <algorithm>

const char* const kBootloaderWarning =
    "Don't remove external power before firmware copying is finished,\r\nit could damage the flash memory!\r\n\r\n";

namespace {
constexpr uint8_t kLF = 0x0A, kCR = 0x0D, kFF = 0x0C, kBS = 0x08, kTAB = 0x09;

// Example: 0x1B gives "<1B>"; the high nibble picks the first digit and the low nibble the second.
QByteArray HexPiece(uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  QByteArray p("<00>");
  p[1] = kDigits[b >> 4];
  p[2] = kDigits[b & 15];
  return p;
}
}  // namespace

QByteArray ztScreen::Piece(unsigned mode, uint8_t b) {
  // Only the low two bits count. Mode 0 and text mode 1 both use the default case, which shows
  // every byte from 0x20 up except DEL, so 0x80..0xFF appear as single characters.
  switch (mode & 3) {
    case ztDisplayHex: return HexPiece(b);
    case ztDisplayMixed:
      if (b >= 0x20 && b <= 0x7E) return QByteArray(1, char(b));
      if (b == kBS) return QByteArray();
      return HexPiece(b);
    default:
      if (b >= 0x20 && b != 0x7F) return QByteArray(1, char(b));
      return QByteArray();
  }
}

void ztScreen::Clear() {
  text_.clear();
  cursor_ = 0;
  lineStart_ = 0;
}

void ztScreen::SetCursorPos(int pos) { cursor_ = std::clamp(pos, 0, int(text_.size())); }

void ztScreen::AppendRaw(const QByteArray& text) {
  text_ += text;
  cursor_ = std::min(cursor_ + int(text.size()), int(text_.size()));
}

bool ztScreen::InsertBefore(const QByteArray& marker, const QByteArray& text) {
  qsizetype at = text_.indexOf(marker);
  if (at < 0) return false;
  text_.insert(at, text);
  cursor_ = std::min(cursor_ + int(text.size()), int(text_.size()));
  lineStart_ = std::min(lineStart_ + int(text.size()), int(text_.size()));
  return true;
}

// Writes at the position and advances it: inside the text it overwrites, at the end it appends.
// Example: text "abc" with the position at 1 after two BS; 'X' makes "aXc" and moves the position
// to 2.
void ztScreen::WriteChar(char c) {
  ++cursor_;
  if (text_.size() < cursor_ || cursor_ < 1)
    text_.append(c);
  else
    text_[cursor_ - 1] = c;
  cursor_ = std::min(cursor_, int(text_.size()));
}

void ztScreen::EndLine(QList<QByteArray>* lines) {
  // The completed line is everything from the line start, including characters overwritten after
  // BS; the clamp keeps mid in range.
  int from = std::min(lineStart_, int(text_.size()));
  if (lines) lines->append(text_.mid(from));
  text_ += "\r\n";
  // Both go to the new end: after a BS the write position may sit inside the
  // old line, and advancing it by two would overwrite that line's end.
  cursor_ = lineStart_ = int(text_.size());
}

bool ztScreen::Put(uint8_t b, QList<QByteArray>* lines) {
  const bool hex = mode_ == ztDisplayHex;
  // In hex display CR and LF are also shown as "<0D>" and "<0A>" before they end the line, so the
  // bytes stay visible.
  if (hex && (b == kLF || b == kCR)) {
    text_ += HexPiece(b);
    cursor_ = std::min(cursor_ + 4, int(text_.size()));
  }
  bool cleared = false;
  if (b == kLF) {
    // An LF right after a CR completes the CR LF pair and does not end a second line; a lone LF,
    // or LF LF, ends lines.
    if (prev_ != kCR) EndLine(lines);
  } else if (b == kCR) {
    EndLine(lines);
  } else if (b == kFF) {
    // The current line is closed and handed out, then the whole screen is emptied; the true return
    // tells the caller the screen was cleared.
    text_ += "\r\n";
    if (lines) lines->append(text_.mid(std::min(lineStart_, int(text_.size()))));
    Clear();
    cleared = true;
  } else if (b == kBS && !hex) {
    if (cursor_ > 0) --cursor_;
  } else if (b == kTAB && !hex) {
    // TAB pads to the next multiple of eight counted from the line start. Example: 3 past
    // lineStart_ gives n = 8 - 3 = 5. If BS moved the position before the line start, that
    // position becomes the line start.
    if (cursor_ < lineStart_) lineStart_ = cursor_;
    int n = 8 - ((cursor_ - lineStart_) % 8);
    text_.append(n, ' ');
    cursor_ += n;
  } else {
    for (char c : Piece(mode_, b)) WriteChar(c);
  }
  prev_ = b;
  return cleared;
}

bool ztScreen::Trim() {
  // Returns false when nothing was dropped. Example: 5000 characters lose 2048 once and leave
  // 2952. Positions move with the text and stop at 0.
  if (text_.size() <= kMaxChars) return false;
  // Hexadecimal display can add four characters a byte, so one drop per
  // refresh may not be enough.
  while (text_.size() > kMaxChars) {
    text_.remove(0, kDropChars);
    cursor_ = std::max(0, cursor_ - kDropChars);
    lineStart_ = std::max(0, lineStart_ - kDropChars);
  }
  return true;
}

// A trailing piece without CR LF is the unfinished current line.
QList<QByteArray> ztScreen::Lines() const {
  QList<QByteArray> out;
  qsizetype start = 0;
  for (;;) {
    qsizetype at = text_.indexOf("\r\n", start);
    if (at < 0) break;
    out.append(text_.mid(start, at - start));
    start = at + 2;
  }
  if (start < text_.size()) out.append(text_.mid(start));
  return out;
}

namespace {
bool Has(const QByteArray& t, const char* s) { return t.contains(s); }
}  // namespace

// Loops only so the bootloader branch can run the checks again once the warning is in the text;
// the set actionTaken keeps the warning from being inserted a second time. Ready is set when the
// text starts with "Running", which also asks for one CR, and cleared when the third displayed
// line starts with "[0]".
ztScreenActions ztRefreshScreen(ztScreen& screen, ztScreenFlags& f) {
  ztScreenActions a;
  for (;;) {
    screen.Trim();
    const QByteArray& t = screen.Text();
    if (f.ready) {
      QList<QByteArray> lines = screen.Lines();
      if (lines.size() >= 3 && lines[2].startsWith("[0]")) {
        f.ready = false;
        a.readyChanged = true;
      }
    } else if (t.startsWith("Running")) {
      ++a.sendCr;
      f.ready = true;
      a.readyChanged = true;
    }
    // Allows one screen action until the session clears actionTaken again, which it does when a
    // form feed empties the screen. The logger saying "Receiving..." means this side sends.
    if (!f.actionTaken && Has(t, "Y-Modem")) {
      if (Has(t, "Receiving...")) {
        f.actionTaken = true;
        a.ymodem = ztScreenActions::YModemSend;
      } else if (Has(t, "Sending...")) {
        f.actionTaken = true;
        a.ymodem = ztScreenActions::YModemReceive;
      }
    }
    if (!f.actionTaken && Has(t, "Bootloader") && Has(t, "Copying") && !Has(t, "Don't remove external power")) {
      f.actionTaken = true;
      screen.InsertBefore("Copying", kBootloaderWarning);
      a.bootloaderWarning = true;
      continue;  // refresh once more with the warning on the screen
    }
    break;
  }
  // The serial checks run after the loop, on the text that includes any inserted warning. Reboot
  // takes precedence over power-down. The factory password screen replays a captured password
  // once, or arms capture of the next one typed.
  if (f.serialPort) {
    const QByteArray& t = screen.Text();
    if (Has(t, "Rebooting...")) {
      a.serial = ztScreenActions::Reboot;
    } else if (Has(t, "(power may be removed) ***") || Has(t, "Going into low power sleep")) {
      a.serial = ztScreenActions::PowerDown;
    } else if (Has(t, "Send factory figures") && Has(t, "Password:")) {
      if (f.passwordCaptured) {
        if (!f.actionTaken) {
          f.actionTaken = true;
          a.serial = ztScreenActions::ReplayPassword;
        }
      } else {
        a.serial = ztScreenActions::ArmPassword;
      }
    }
  }
  return a;
}
