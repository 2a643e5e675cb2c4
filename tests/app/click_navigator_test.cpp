/*
 * Tests ztClickNavigator. A table of logger screens and click positions fixes the keys each click
 * writes, whether a screen action counts as taken afterwards, and whether the caret is put back.
 * Further tests check ClickedOn's word matching. They also check the mapping between screen
 * offsets, where each line ends with CR LF, and plain-text widget positions, where it is one
 * character. The widget test holds that mapping against a real QPlainTextEdit.
 */
#include "session/ClickNavigator.h"

#include "common/TextUtil.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTextDocument>

namespace {

// A logger menu screen.
const QByteArray kMenu =
    "Main menu\r\n"
    "[1] Setup\r\n"
    "[2] Parameters\r\n"
    "[-] Locked\r\n"
    "<Ctrl>A<Shift>M<Ctrl>D Menu  <Ctrl>A<Shift>V<Ctrl>D Values  <Enter> OK  <Esc> Back  <Ctrl>Z Exit\r\n"
    "<Ctrl>A<Shift>S<Ctrl>D Status  <Ctrl>A<Shift>P<Ctrl>D Print  <Ctrl>A<Shift>R<Ctrl>D Reset\r\n";
const QByteArray kOptions = "Setup\r\nLogging (a = on, b = off): ";
const QByteArray kYesNo = "Delete all data?\r\nChoose yes/no";
const QByteArray kAnyKey = "Data cleared\r\n[1] Again\r\nPress any key";
const QByteArray kPrompt = "Setup\r\n[3] Station name\r\nName: ABCD";
const QByteArray kFormula = "Equation\r\n>Formula: x*2+1";

// Index of the offset-th character of the first occurrence of needle.
int At(const QByteArray& screen, const char* needle, int offset = 0) {
  // A missing needle yields -1. EXPECT_GE reports it, but the test still runs with -1 + offset.
  qsizetype i = screen.indexOf(needle);
  EXPECT_GE(i, 0) << needle;
  return int(i) + offset;
}

// caret is the screen offset that was clicked. actionTaken is fed in, while writes, actionAfter
// and restoreCaret are the expected outputs.
struct ClickCase {
  const char* name;
  QByteArray screen;
  int caret;
  bool selection;
  int cursorPos;  // -1: end of the screen
  bool actionTaken;
  QList<QByteArray> writes;
  bool actionAfter;
  bool restoreCaret;
};

}  // namespace

TEST(ClickNavigator, Rules) {
  // The cursor sits after "ABCD". "Setup\r\n" is 7 bytes and "[3] Station name\r\n" is 18, so
  // "Name" starts at 25, promptStart is 29 + 2 = 31 and promptEnd is 35.
  const int promptEnd = int(kPrompt.size());
  // A caret at 32 with the cursor at 35 gives three "[D". A caret at 26, left of the prompt, stops
  // at 31 and so gives four. The formula screen works the same way with its input at 20 to 25:
  // "2+1" at 22 gives three "[D", and "Formula" + 2 at 13 stops at 20, giving five.
  const int promptStart = At(kPrompt, ": ", 2);
  const ClickCase cases[] = {
      {"menu item digit", kMenu, At(kMenu, "[2]", 1), false, -1, false, {"2"}, true, true},
      {"menu item bracket", kMenu, At(kMenu, "[2]", 0), false, -1, false, {"2"}, true, true},
      {"menu item text near it", kMenu, At(kMenu, "[2]", 4), false, -1, false, {"2"}, true, true},
      {"menu item first line", kMenu, At(kMenu, "[1]", 1), false, -1, false, {"1"}, true, true},
      {"disabled item", kMenu, At(kMenu, "[-]", 1), false, -1, false, {}, false, true},
      {"item after an item was chosen", kMenu, At(kMenu, "[2]", 1), false, -1, true, {}, true, true},
      {"far from any item", kMenu, At(kMenu, "Parameters", 6), false, -1, false, {}, false, true},
      {"caret below 3", kMenu, 2, false, -1, false, {}, false, false},
      {"selection", kMenu, At(kMenu, "[2]", 1), true, -1, false, {}, false, false},
      {"config menu hint", kMenu, At(kMenu, "<Shift>M", 2), false, -1, false, {"\x01M\x04"}, false, true},
      {"config menu hint, last char", kMenu, At(kMenu, "M<Ctrl>D", 7), false, -1, false, {"\x01M\x04"}, false, true},
      {"values hint", kMenu, At(kMenu, "V<Ctrl>D", 0), false, -1, false, {"\x01V\x04"}, false, true},
      {"status hint", kMenu, At(kMenu, "S<Ctrl>D", 1), false, -1, false, {"\x01S\x04"}, false, true},
      {"print hint", kMenu, At(kMenu, "<Ctrl>A<Shift>P", 0), false, -1, false, {"\x01P\x04"}, false, true},
      {"reset hint", kMenu, At(kMenu, "R<Ctrl>D", 0), false, -1, false, {"\x01R\x04"}, false, true},
      {"Enter hint", kMenu, At(kMenu, "<Enter>", 3), false, -1, false, {"\r"}, false, true},
      {"Esc hint", kMenu, At(kMenu, "<Esc>", 4), false, -1, false, {"\x1B"}, false, true},
      {"Ctrl-Z hint", kMenu, At(kMenu, "<Ctrl>Z", 6), false, -1, false, {"\x1A"}, false, true},
      {"option b", kOptions, At(kOptions, "b =", 0), false, -1, false, {"b"}, false, false},
      {"option a", kOptions, At(kOptions, "a =", 0), false, -1, false, {"a"}, false, false},
      {"option after a menu choice", kOptions, At(kOptions, "b =", 0), false, -1, true, {"b"}, true, false},
      {"yes", kYesNo, At(kYesNo, "yes", 1), false, -1, false, {"y"}, false, true},
      {"no", kYesNo, At(kYesNo, "/no", 2), false, -1, false, {"n"}, false, true},
      {"neither word", kYesNo, At(kYesNo, "Choose", 1), false, -1, false, {}, false, true},
      {"press any key", kAnyKey, 3, false, -1, false, {"\r"}, false, true},
      {"press any key on a menu item", kAnyKey, At(kAnyKey, "[1]", 1), false, -1, false, {"\r", "1"}, true, true},
      {"press any key, caret 2", kAnyKey, 2, false, -1, false, {}, false, false},
      {"prompt, right of the cursor", kPrompt, promptStart + 1, false, promptStart, true, {"[C"}, true, true},
      {"prompt, left of the cursor", kPrompt, promptStart + 1, false, promptEnd, true, {"[D[D[D"}, true, true},
      {"prompt, left of the prompt", kPrompt, At(kPrompt, "Name", 1), false, promptEnd, true,
       {QByteArray("[D").repeated(4)}, true, true},
      {"prompt, on the cursor", kPrompt, promptEnd - 2, false, promptEnd - 2, true, {}, true, true},
      {"left of the prompt, cursor at its start", kPrompt, At(kPrompt, "Name", 1), false, promptStart, true, {},
       true, true},
      {"prompt before any menu choice", kPrompt, promptStart + 1, false, promptEnd, false, {}, false, true},
      {"formula prompt", kFormula, At(kFormula, "2+1", 0), false, -1, false, {"[D[D[D"}, false, true},
      {"left of the formula prompt", kFormula, At(kFormula, "Formula", 2), false, -1, false,
       {QByteArray("[D").repeated(5)}, false, true},
  };
  // The case name goes into each failure message, because the table shares one test.
  for (const ClickCase& c : cases) {
    ztClickNavigator::Input in;
    in.screen = c.screen;
    in.caret = c.caret;
    in.hasSelection = c.selection;
    // Turns the table's -1 into the end of the screen.
    in.cursorPos = c.cursorPos < 0 ? int(c.screen.size()) : c.cursorPos;
    in.screenActionTaken = c.actionTaken;
    ztClickNavigator::Result r = ztClickNavigator::Click(in);
    EXPECT_EQ(r.writes, c.writes) << c.name;
    EXPECT_EQ(r.screenActionTaken, c.actionAfter) << c.name;
    EXPECT_EQ(r.restoreCaret, c.restoreCaret) << c.name;
  }
}

TEST(ClickNavigator, MemoTextWhenItDiffersFromTheScreen) {
  // The widget may not show the screen yet (an appended line end); the hints
  // are looked up in what the operator clicked on.
  ztClickNavigator::Input in;
  in.screen = "Working";
  in.memo = "Hints: <Esc> Back";
  // The caret indexes the memo, one character into "<Esc>". The screen "Working" has no hint, so
  // the Esc byte can only come from the memo.
  in.caret = int(in.memo.indexOf("<Esc>")) + 1;
  in.cursorPos = int(in.screen.size());
  ztClickNavigator::Result r = ztClickNavigator::Click(in);
  EXPECT_EQ(r.writes, QList<QByteArray>{"\x1B"});
}

TEST(ClickNavigator, ClickedOn) {
  // y is 7. At y + 2 the clicked 's' matches "YES" regardless of case, while y + 3 falls on '/'
  // and y - 1 on the space before the word.
  const QByteArray text = "Choose yes/no";
  const int y = int(text.indexOf("yes"));
  EXPECT_TRUE(ztClickNavigator::ClickedOn(text, y, "yes"));
  EXPECT_TRUE(ztClickNavigator::ClickedOn(text, y + 2, "YES"));
  EXPECT_FALSE(ztClickNavigator::ClickedOn(text, y + 3, "yes"));  // on the "/"
  EXPECT_FALSE(ztClickNavigator::ClickedOn(text, y - 1, "yes"));
  EXPECT_TRUE(ztClickNavigator::ClickedOn(text, 0, "Choose"));
  EXPECT_FALSE(ztClickNavigator::ClickedOn("ye", 0, "yes"));  // cut short by the end
  EXPECT_FALSE(ztClickNavigator::ClickedOn(text, 100, "no"));
  EXPECT_FALSE(ztClickNavigator::ClickedOn(text, 0, ""));
}

TEST(ClickNavigator, PositionMapping) {
  // Both bytes of each CR LF map to one widget position, so '\r' at 2 and '\n' at 3 both give 2.
  const QByteArray screen = "ab\r\ncd\r\n";
  const int widgetOf[] = {0, 1, 2, 2, 3, 4, 5, 5, 6};
  for (int i = 0; i <= screen.size(); ++i)
    EXPECT_EQ(ztClickNavigator::WidgetPosFromScreen(screen, i), widgetOf[i]) << i;
  // Offsets past the end are not held at the end's 6: 10 gives 8. Negative offsets give 0.
  EXPECT_EQ(ztClickNavigator::WidgetPosFromScreen(screen, 10), 8);
  EXPECT_EQ(ztClickNavigator::WidgetPosFromScreen(screen, -3), 0);
  // Widget 3, the start of "cd", maps back to 4, just past the CR LF. Widget 7 maps to 9, one past
  // the screen's 8 bytes.
  const int screenOf[] = {0, 1, 2, 4, 5, 6, 8, 9};
  for (int w = 0; w < 8; ++w) EXPECT_EQ(ztClickNavigator::ScreenPosFromWidget(screen, w), screenOf[w]) << w;
  EXPECT_EQ(ztClickNavigator::ScreenPosFromWidget(screen, -1), 0);
}

TEST(ClickNavigator, PositionMappingMatchesThePlainTextWidget) {
  // A screen with empty lines, high bytes and no final line end, shown the
  // way the session window shows it.
  const QByteArray screen = "Menu\r\n\r\n[1] Caf\xE9\r\n\x80 x = 1\r\nName: ";
  QPlainTextEdit edit;
  edit.setPlainText(ztText::FromWin1252(screen));
  QTextDocument* doc = edit.document();
  // Line-end bytes are skipped. Every other byte must show as its Windows-1252 character at the
  // mapped position and map back to its own offset.
  for (int i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' || screen[i] == '\n') continue;
    int w = ztClickNavigator::WidgetPosFromScreen(screen, i);
    EXPECT_EQ(doc->characterAt(w), QChar(ztText::Win1252ToUnicode(uchar(screen[i])))) << i;
    EXPECT_EQ(ztClickNavigator::ScreenPosFromWidget(screen, w), i) << i;
  }
  // The end of the screen is the end of the widget's text.
  EXPECT_EQ(ztClickNavigator::WidgetPosFromScreen(screen, int(screen.size())), doc->characterCount() - 1);
}

TEST(ClickNavigator, DisplayPositionsCountCrLfAsOne) {
  QByteArray t = "AB\r\nCD\r\nE";
  EXPECT_EQ(ztClickNavigator::WidgetPosFromScreen(t, 0), 0);
  EXPECT_EQ(ztClickNavigator::WidgetPosFromScreen(t, 2), 2);
  // 'C' at offset 4 lands at 3 because one CR LF came before it. The end, 9, lands at 7.
  EXPECT_EQ(ztClickNavigator::WidgetPosFromScreen(t, 4), 3);
  EXPECT_EQ(ztClickNavigator::WidgetPosFromScreen(t, 9), 7);
  // The list leaves out the '\n' offsets 3 and 7, since those map back to their '\r'.
  for (int i : {0, 1, 2, 4, 5, 6, 8, 9}) EXPECT_EQ(ztClickNavigator::ScreenPosFromWidget(t, ztClickNavigator::WidgetPosFromScreen(t, i)), i);
}
