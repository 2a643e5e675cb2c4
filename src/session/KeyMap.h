#pragma once
#include <QByteArray>
#include <QString>
#include <Qt>

// What a key pressed in the terminal sends to the logger. The mapping is our
// own, from the Qt key code, the modifiers and the event's text, so X11,
// Wayland and the offscreen platform behave alike. No widget code here.
namespace ztKeys {

// Logger key sequences.
inline const QByteArray kConfigMenu("\x01" "M" "\x04", 3);    // Ctrl-A M Ctrl-D
inline const QByteArray kActualValues("\x01" "V" "\x04", 3);  // Ctrl-A V Ctrl-D
// Cursor keys inside a logger input field: no escape byte before them.
inline const QByteArray kCursorLeft("[D");
inline const QByteArray kCursorRight("[C");

enum class KeyKind {
  None,         // sends nothing (still swallowed by the terminal)
  Typed,        // bytes: write with ztDriver::Write, no flush; they also feed
                // the password capture (CR ends it)
  Cursor,       // bytes "[D" / "[C": write with ztDriver::WriteString
  FunctionKey,  // functionKey 1..8: send F<n>DATA in the command syntax
};

struct KeyResult {
  KeyKind kind = KeyKind::None;
  QByteArray bytes;     // Typed and Cursor
  int functionKey = 0;  // FunctionKey
};

// Maps one key press:
// - Left / Right arrow: Cursor "[D" / "[C"; F1..F8: FunctionKey.
// - Return/Enter: CR (Ctrl+Enter: LF); Backspace: BS (Ctrl+Backspace: DEL);
//   Tab: TAB; Escape: ESC.
// - Ctrl with a letter: its control code (Ctrl+A = 0x01 .. Ctrl+Z = 0x1A);
//   Ctrl+[ \ ]: 0x1B 0x1C 0x1D. Any other Ctrl or Alt combination: None
//   (Ctrl+Alt is AltGr on some keyboards and then types its text).
// - Otherwise the printable text as Windows-1252; characters that have no
//   Windows-1252 byte are left out. Without text (synthetic events) a
//   printable ASCII key code is used, letters lower case unless Shift is held.
// - Everything else (other navigation keys, modifier keys alone): None.
KeyResult MapKey(int key, Qt::KeyboardModifiers modifiers, const QString& text);

}  // namespace ztKeys
