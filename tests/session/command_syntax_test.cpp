/*
 * Table-driven tests for two conversions. ztCommandSyntax::ToBytes turns command text containing
 * <hh> byte tokens into raw bytes. ztKeys::MapKey turns a Qt key code, modifier set and event text
 * into a result kind, the bytes to send and a function-key number. Every row is checked on its
 * own, and its text or name is streamed into the failure message so a failing row can be found.
 */
#include "session/CommandSyntax.h"
#include "session/KeyMap.h"

#include <gtest/gtest.h>

TEST(CommandSyntax, Table) {
  // Rows whose bytes hold a zero give an explicit length, so the literal is not cut short at the
  // zero.
  struct Case {
    QByteArray text;
    QByteArray bytes;
  };
  // A byte token is "<", exactly two characters, then ">". The two characters are read as hex,
  // skipping a leading blank or sign and stopping at the first non-hex character, so "<1G>" gives
  // 0x01 and "<ZZ>" or "<>>>" give 0x00. Text that does not fit this shape, such as "<0D" with no
  // ">" or the three-character "<1>", is copied unchanged.
  const Case cases[] = {
      {"<01>S<04>", QByteArray("\x01S\x04", 3)},
      {"<0D", "<0D"},
      {"<ZZ>", QByteArray(1, '\0')},
      {"A<41>B", "AAB"},
      {"", ""},
      {"<ff><FF>", "\xFF\xFF"},
      {"<1>", "<1>"},                       // too short for a byte
      {"<1G>", QByteArray(1, '\x01')},      // reading stops at G
      {"< 7>", QByteArray(1, '\x07')},      // leading blank skipped
      {"<-1>", QByteArray(1, '\x01')},      // sign skipped
      {"<<41>", "<A"},                      // first "<" is no byte, the next starts one
      {"<41>>", "A>"},
      {"<00>x<0d><0a>", QByteArray("\0x\r\n", 4)},
      {"ATZ\r", "ATZ\r"},
      {"<>>>", QByteArray(1, '\0')},        // two characters, neither a digit
  };
  for (const Case& c : cases) EXPECT_EQ(ztCommandSyntax::ToBytes(c.text), c.bytes) << c.text.constData();
}

TEST(KeyMap, Table) {
  using ztKeys::KeyKind;
  // functionKey is 0 for every row except F1 to F8, which report their own number and no bytes.
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    KeyKind kind;
    QByteArray bytes;
    int fkey;
  };
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  // Event text wins over the key code ("caps lock text wins"). An empty text falls back to the key
  // code, lowercase unless Shift is held. Ctrl with a letter or "[" gives a control byte whatever
  // the text (A gives 0x01, Z gives 0x1A). Ctrl with a digit, or Alt alone, gives nothing, while
  // Ctrl+Alt together types its text. Text is encoded as Windows-1252, and a character with no
  // such byte gives None rather than a substitute.
  const Case cases[] = {
      {"right arrow", Qt::Key_Right, none, "", KeyKind::Cursor, "[C", 0},
      {"left arrow", Qt::Key_Left, none, "", KeyKind::Cursor, "[D", 0},
      {"F1", Qt::Key_F1, none, "", KeyKind::FunctionKey, "", 1},
      {"F8", Qt::Key_F8, none, "", KeyKind::FunctionKey, "", 8},
      {"F9 is not a logger key", Qt::Key_F9, none, "", KeyKind::None, "", 0},
      {"letter", Qt::Key_A, none, "a", KeyKind::Typed, "a", 0},
      {"caps lock text wins", Qt::Key_A, none, "A", KeyKind::Typed, "A", 0},
      {"letter without text", Qt::Key_Q, none, "", KeyKind::Typed, "q", 0},
      {"shifted letter without text", Qt::Key_Q, Qt::ShiftModifier, "", KeyKind::Typed, "Q", 0},
      {"digit without text", Qt::Key_5, none, "", KeyKind::Typed, "5", 0},
      {"Return", Qt::Key_Return, none, "\r", KeyKind::Typed, "\r", 0},
      {"keypad Enter, offscreen gives no text", Qt::Key_Enter, Qt::KeypadModifier, "", KeyKind::Typed, "\r", 0},
      {"Ctrl+Enter", Qt::Key_Return, Qt::ControlModifier, "", KeyKind::Typed, "\n", 0},
      {"Backspace", Qt::Key_Backspace, none, "\b", KeyKind::Typed, "\b", 0},
      {"Escape", Qt::Key_Escape, none, "", KeyKind::Typed, "\x1B", 0},
      {"Tab", Qt::Key_Tab, none, "\t", KeyKind::Typed, "\t", 0},
      {"Ctrl+A whatever the platform text", Qt::Key_A, Qt::ControlModifier, "", KeyKind::Typed, "\x01", 0},
      {"Ctrl+D", Qt::Key_D, Qt::ControlModifier, "\x04", KeyKind::Typed, "\x04", 0},
      {"Ctrl+Shift+Z", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "", KeyKind::Typed, "\x1A", 0},
      {"Ctrl+[", Qt::Key_BracketLeft, Qt::ControlModifier, "", KeyKind::Typed, "\x1B", 0},
      {"Ctrl+1 sends nothing", Qt::Key_1, Qt::ControlModifier, "1", KeyKind::None, "", 0},
      {"Alt+x sends nothing", Qt::Key_X, Qt::AltModifier, "x", KeyKind::None, "", 0},
      {"AltGr as Ctrl+Alt types its text", Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier, "@", KeyKind::Typed, "@", 0},
      {"euro sign as Windows-1252", Qt::Key_currency, none, QString(QChar(0x20AC)), KeyKind::Typed, "\x80", 0},
      {"e acute", Qt::Key_Eacute, none, QString(QChar(0xE9)), KeyKind::Typed, "\xE9", 0},
      {"no Windows-1252 byte: nothing, not '?'", Qt::Key_unknown, none, QString(QChar(0x0416)), KeyKind::None, "", 0},
      {"Delete sends nothing", Qt::Key_Delete, none, "\x7F", KeyKind::None, "", 0},
      {"Home sends nothing", Qt::Key_Home, none, "", KeyKind::None, "", 0},
      {"Shift alone", Qt::Key_Shift, Qt::ShiftModifier, "", KeyKind::None, "", 0},
      {"composed text", Qt::Key_unknown, none, "ab", KeyKind::Typed, "ab", 0},
  };
  for (const Case& c : cases) {
    ztKeys::KeyResult r = ztKeys::MapKey(c.key, c.mods, c.text);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.functionKey, c.fkey) << c.name;
  }
  // Both fixed commands are framed by the same 0x01 and 0x04 bytes as the first ToBytes row.
  EXPECT_EQ(ztKeys::kConfigMenu, QByteArray("\x01\x4D\x04"));
  EXPECT_EQ(ztKeys::kActualValues, QByteArray("\x01\x56\x04"));
}
