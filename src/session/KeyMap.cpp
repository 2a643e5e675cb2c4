/*
 * Turns one Qt key press into what the terminal sends to the logger. A fixed switch handles the
 * cursor, function and editing keys first, then Ctrl and Alt combinations are settled, and only
 * what remains is sent as the event's text converted to Windows-1252 by PrintableText. A key event
 * without text falls back to its ASCII key code.
 */
#include "session/KeyMap.h"

#include "common/TextUtil.h"

namespace ztKeys {

namespace {

KeyResult Typed(QByteArray b) { return KeyResult{KeyKind::Typed, std::move(b), 0}; }

// Keeps only characters that survive a Windows-1252 round trip. Each character is converted alone
// and mapped back, so the '?' made for an unmappable character is dropped, while a typed '?' maps
// back to itself and is kept. Control characters below 0x20 and DEL are skipped before that.
QByteArray PrintableText(const QString& text) {
  QByteArray out;
  for (QChar ch : text) {
    if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) continue;
    QByteArray b = ztText::ToWin1252(QString(ch));
    // ToWin1252 turns what it cannot map into '?': send nothing for those.
    if (b.size() == 1 && QChar(ztText::Win1252ToUnicode(uchar(b[0]))) == ch) out += b;
  }
  return out;
}

}  // namespace

KeyResult MapKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  const bool ctrl = modifiers & Qt::ControlModifier;
  const bool alt = modifiers & Qt::AltModifier;
  const bool shift = modifiers & Qt::ShiftModifier;

  switch (key) {
    case Qt::Key_Left:
      return KeyResult{KeyKind::Cursor, kCursorLeft, 0};
    case Qt::Key_Right:
      return KeyResult{KeyKind::Cursor, kCursorRight, 0};
    case Qt::Key_F1: case Qt::Key_F2: case Qt::Key_F3: case Qt::Key_F4:
    case Qt::Key_F5: case Qt::Key_F6: case Qt::Key_F7: case Qt::Key_F8:
      // Qt's F-key codes are consecutive, so F1 gives 1 and F8 gives 8.
      return KeyResult{KeyKind::FunctionKey, QByteArray(), key - Qt::Key_F1 + 1};
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return Typed(QByteArray(1, ctrl ? '\n' : '\r'));
    case Qt::Key_Backspace:
      return Typed(QByteArray(1, ctrl ? '\x7F' : '\x08'));
    case Qt::Key_Tab:
      return ctrl || alt ? KeyResult{} : Typed(QByteArray(1, '\t'));
    case Qt::Key_Escape:
      return Typed(QByteArray(1, '\x1B'));
    default:
      break;
  }

  // Ctrl+Alt skips this block and the next one and reaches the text below, so AltGr combinations
  // still type their character. Example: Ctrl+C gives Qt::Key_C - Qt::Key_A + 1 = 3.
  if (ctrl && !alt) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return Typed(QByteArray(1, char(key - Qt::Key_A + 1)));
    if (key == Qt::Key_BracketLeft) return Typed(QByteArray(1, '\x1B'));
    if (key == Qt::Key_Backslash) return Typed(QByteArray(1, '\x1C'));
    if (key == Qt::Key_BracketRight) return Typed(QByteArray(1, '\x1D'));
    return KeyResult{};
  }
  if (alt && !ctrl) return KeyResult{};

  QByteArray b = PrintableText(text);
  if (!b.isEmpty()) return Typed(b);
  // Qt::Key_A..Qt::Key_Z equal ASCII 'A'..'Z', so char(key) is the upper-case letter. Example:
  // Key_Q without Shift becomes 'q' through c - 'A' + 'a'.
  if (text.isEmpty() && !ctrl && !alt && key >= 0x20 && key <= 0x7E) {
    char c = char(key);
    if (key >= Qt::Key_A && key <= Qt::Key_Z && !shift) c = char(c - 'A' + 'a');
    return Typed(QByteArray(1, c));
  }
  return KeyResult{};
}

}  // namespace ztKeys
