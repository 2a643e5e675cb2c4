/*
 * Tests ztScreen, which turns a byte stream into display text in one of three modes. It tracks the
 * cursor and the start of the current line, reports finished lines to an optional list, and bounds
 * its size through Trim. Also tests the recognisers in ztRefreshScreen, which read the screen text
 * and a ztScreenFlags, update those flags and return ztScreenActions. Because the flags carry over
 * between calls, a prompt already handled on the same screen is not acted on twice.
 */
#include "session/Screen.h"

#include <gtest/gtest.h>

namespace {

// Display mode, input bytes, and the expected text, cursor, line start and finished lines.
struct ScreenCase {
  const char* name;
  unsigned mode;
  QByteArray input;
  QByteArray text;
  int cursor;
  int lineStart;
  QList<QByteArray> history;
};

// Builds bytes from ints, so zero and values above 0x7F can be written without string escapes.
QByteArray B(std::initializer_list<int> bytes) {
  QByteArray b;
  for (int x : bytes) b.append(char(x));
  return b;
}

class ScreenRules : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenRules, BytesGiveTextCursorAndHistory) {
  const ScreenCase& c = GetParam();
  ztScreen s;
  s.SetMode(c.mode);
  QList<QByteArray> lines;
  // Bytes go in one at a time, as they would arrive from a link.
  for (char ch : c.input) s.Put(uint8_t(ch), &lines);
  EXPECT_EQ(s.Text(), c.text);
  EXPECT_EQ(s.CursorPos(), c.cursor);
  EXPECT_EQ(s.LineStart(), c.lineStart);
  EXPECT_EQ(lines, c.history);
}

// Modes: 1 text, 2 each byte as <hh>, 3 mixed. A lone CR or LF ends a line, CR LF ends one line
// and LF CR ends two. A line end is always stored as CR LF, so "AB\nC" has cursor 5 and line start
// 4. BS moves back without deleting, and a later CR keeps the line end after the text. Tabs pad to
// the next multiple of 8 columns from the line start ("ABC\t" adds 5 spaces). A form feed clears
// the screen and reports the unfinished line with a line end. Mode 3 shows printable bytes as text
// and other bytes as <hh>.
INSTANTIATE_TEST_SUITE_P(
    Table, ScreenRules,
    ::testing::Values(
        ScreenCase{"CrLfEndsOneLine", 1, "AB\r\nC", "AB\r\nC", 5, 4, {"AB"}},
        ScreenCase{"LoneLfEndsLine", 1, "AB\nC", "AB\r\nC", 5, 4, {"AB"}},
        ScreenCase{"LfCrEndsTwoLines", 1, "AB\n\rC", "AB\r\n\r\nC", 7, 6, {"AB", ""}},
        ScreenCase{"BsOverwrites", 1, "ABC\bX", "ABX", 3, 0, {}},
        ScreenCase{"BsAtStartStays", 1, "\b\bA", "A", 1, 0, {}},
        // After BS then CR the next line starts after the new line end, not inside it.
        ScreenCase{"BsThenCrKeepsLineEnd", 1, "ABC\b\rX", "ABC\r\nX", 6, 5, {"ABC"}},
        ScreenCase{"BsBsThenCrLf", 1, "ABCD\b\b\r\nXY", "ABCD\r\nXY", 8, 6, {"ABCD"}},
        ScreenCase{"TabAtLineStart", 1, "\tA", "        A", 9, 0, {}},
        ScreenCase{"TabAfterThree", 1, "ABC\tD", "ABC     D", 9, 0, {}},
        ScreenCase{"TabOnSecondLine", 1, "X\r\nAB\t", "X\r\nAB      ", 11, 3, {"X"}},
        ScreenCase{"FormFeedClears", 1, "AB\r\nCD\fE", "E", 1, 0, {"AB", "CD\r\n"}},
        ScreenCase{"TextDropsControls", 1, B({0x01, 'A', 0x7F, 0x1B, 0xE9}), B({'A', 0xE9}), 2, 0, {}},
        ScreenCase{"HexLetter", 2, "A", "<41>", 4, 0, {}},
        ScreenCase{"HexCrEndsLine", 2, "A\r", "<41><0D>\r\n", 10, 10, {"<41><0D>"}},
        ScreenCase{"HexCrLf", 2, "\r\n", "<0D>\r\n<0A>", 10, 6, {"<0D>"}},
        ScreenCase{"HexBsAndTabShown", 2, "\b\t", "<08><09>", 8, 0, {}},
        ScreenCase{"HexFormFeedClears", 2, "A\fB", "<42>", 4, 0, {"<41>\r\n"}},
        ScreenCase{"HexC0ShownOnce", 2, B({0xC0}), "<C0>", 4, 0, {}},
        ScreenCase{"Mixed", 3, B({0x41, 0x01, 0xFF}), "A<01><FF>", 9, 0, {}},
        ScreenCase{"MixedControlsActAsText", 3, "AB\bC\tD\r\nE", "AC      D\r\nE", 12, 11, {"AC      D"}}),
    [](const ::testing::TestParamInfo<ScreenCase>& i) { return std::string(i.param.name); });

TEST(Screen, TrimKeepsLast2049Of4097AndClampsPositions) {
  ztScreen s;
  QList<QByteArray> lines;
  // One long line: the line start stays at 0 and must not point past the text.
  for (int i = 0; i < 4097; ++i) s.Put(uint8_t('a' + i % 26), &lines);
  // A single 4097-byte line: the line start stays at 0 and the cursor sits at the end.
  QByteArray before = s.Text();
  EXPECT_TRUE(s.Trim());
  EXPECT_EQ(s.Text(), before.right(2049));
  EXPECT_EQ(s.CursorPos(), 2049);
  EXPECT_EQ(s.LineStart(), 0);
  // The text is now 2049 bytes, so a second Trim has nothing to drop.
  EXPECT_FALSE(s.Trim());
  // The next line's history entry is the rest of the trimmed line plus new text.
  s.Put('Z', &lines);
  s.Put('\r', &lines);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0], before.right(2049) + "Z");
}

TEST(Screen, TrimMovesLineStartWithTheText) {
  ztScreen s;
  QList<QByteArray> lines;
  for (int i = 0; i < 4000; ++i) s.Put('x', &lines);
  s.Put('\r', &lines);
  for (int i = 0; i < 100; ++i) s.Put('y', &lines);
  // 4000 x's, then the CR stored as CR LF (2 bytes), put the y line at 4002.
  ASSERT_EQ(s.LineStart(), 4002);
  s.Trim();
  // As in the previous test, 2048 bytes went from the front, and the line start moved back by the
  // same amount, so it still marks the y line.
  EXPECT_EQ(s.LineStart(), 4002 - 2048);
  EXPECT_EQ(s.Text().mid(s.LineStart()), QByteArray(100, 'y'));
}

TEST(Screen, HexBurstStaysWithinLimit) {
  ztScreen s;
  s.SetMode(ztDisplayHex);
  // In hex mode each byte takes several characters, and one Trim must still bring the text under
  // kMaxChars. A null list is accepted when finished lines are not wanted.
  for (int i = 0; i < 3000; ++i) s.Put('A', nullptr);
  s.Trim();
  EXPECT_LE(s.Text().size(), ztScreen::kMaxChars);
  EXPECT_LE(s.CursorPos(), s.Text().size());
}

// ---- recognisers ----

ztScreen ScreenOf(const QByteArray& bytes) {
  ztScreen s;
  for (char c : bytes) s.Put(uint8_t(c), nullptr);
  return s;
}

TEST(Recognisers, RunningSetsReadyAndSendsOneCr) {
  ztScreen s = ScreenOf("Running, S/N 1234\r\n");
  ztScreenFlags f;
  // ready is set and one CR requested only when the screen begins with "Running".
  ztScreenActions a = ztRefreshScreen(s, f);
  EXPECT_TRUE(f.ready);
  EXPECT_EQ(a.sendCr, 1);
  EXPECT_TRUE(a.readyChanged);
  // Already ready: no second CR.
  a = ztRefreshScreen(s, f);
  EXPECT_EQ(a.sendCr, 0);
  EXPECT_FALSE(a.readyChanged);
  // "Running" must begin the screen.
  ztScreen t = ScreenOf("Not Running\r\n");
  ztScreenFlags g;
  EXPECT_EQ(ztRefreshScreen(t, g).sendCr, 0);
  EXPECT_FALSE(g.ready);
}

TEST(Recognisers, ThirdLineZeroClearsReady) {
  ztScreenFlags f;
  f.ready = true;
  // "[0]" on the second line leaves ready set; on the third line ("Menu", empty, "[0] Exit") it
  // clears it.
  ztScreen two = ScreenOf("Menu\r\n[0] Exit\r\n");
  EXPECT_FALSE(ztRefreshScreen(two, f).readyChanged);
  EXPECT_TRUE(f.ready);
  ztScreen three = ScreenOf("Menu\r\n\r\n[0] Exit\r\n[1] Setup");
  ztScreenActions a = ztRefreshScreen(three, f);
  EXPECT_TRUE(a.readyChanged);
  EXPECT_FALSE(f.ready);
}

TEST(Recognisers, YModemPromptsOncePerScreen) {
  struct {
    QByteArray text;
    int ymodem;
  } cases[] = {{"Y-Modem Receiving...", 2}, {"Y-Modem Sending...", 1}, {"y-modem receiving...", 0}, {"Receiving...", 0}};
  // Matching is case-sensitive and needs the "Y-Modem" prefix: 2 for receiving, 1 for sending.
  for (auto& c : cases) {
    ztScreen s = ScreenOf(c.text);
    ztScreenFlags f;
    EXPECT_EQ(ztRefreshScreen(s, f).ymodem, c.ymodem) << c.text.constData();
    EXPECT_EQ(f.actionTaken, c.ymodem != 0);
    // The actionTaken set by the first refresh stops a second prompt for the same screen.
    EXPECT_EQ(ztRefreshScreen(s, f).ymodem, 0) << "second refresh of " << c.text.constData();
  }
}

TEST(Recognisers, BootloaderWarningInsertedOnceBeforeCopying) {
  ztScreen s = ScreenOf("Bootloader v2\r\nCopying image");
  int cursor = s.CursorPos(), lineStart = s.LineStart();
  ztScreenFlags f;
  ztScreenActions a = ztRefreshScreen(s, f);
  EXPECT_TRUE(a.bootloaderWarning);
  EXPECT_TRUE(f.actionTaken);
  QByteArray w = kBootloaderWarning;
  // The warning goes in at the start of the "Copying" line. Cursor and line start move by its
  // length so they still mark the same text.
  EXPECT_EQ(s.Text(), "Bootloader v2\r\n" + w + "Copying image");
  EXPECT_EQ(s.CursorPos(), cursor + w.size());
  EXPECT_EQ(s.LineStart(), lineStart + w.size());
  f.actionTaken = false;
  // Even with actionTaken cleared, no second warning is added for this screen.
  EXPECT_FALSE(ztRefreshScreen(s, f).bootloaderWarning);
}

TEST(Recognisers, SerialScreensFirstMatchWins) {
  struct {
    QByteArray text;
    bool captured;
    ztScreenActions::Serial expect;
  } cases[] = {
      {"Rebooting...", false, ztScreenActions::Reboot},
      {"Rebooting... Going into low power sleep", false, ztScreenActions::Reboot},
      {"*** (power may be removed) ***", false, ztScreenActions::PowerDown},
      {"Going into low power sleep", false, ztScreenActions::PowerDown},
      {"Send factory figures\r\nPassword: ", false, ztScreenActions::ArmPassword},
      {"Send factory figures\r\nPassword: ", true, ztScreenActions::ReplayPassword},
      {"Send factory figures", true, ztScreenActions::None},
      {"rebooting...", false, ztScreenActions::None},
  };
  // The first match wins: "Rebooting..." beats the sleep text on the same screen. The password
  // prompt arms capture when no password is held and replays it when one is. Matching is
  // case-sensitive, and "Send factory figures" alone does nothing.
  for (auto& c : cases) {
    ztScreen s = ScreenOf(c.text);
    ztScreenFlags f;
    f.serialPort = true;
    f.passwordCaptured = c.captured;
    EXPECT_EQ(ztRefreshScreen(s, f).serial, c.expect) << c.text.constData();
    // Not a serial session: never.
    ztScreenFlags g;
    g.passwordCaptured = c.captured;
    EXPECT_EQ(ztRefreshScreen(s, g).serial, ztScreenActions::None);
  }
}

TEST(Recognisers, PasswordReplayedOncePerScreen) {
  ztScreen s = ScreenOf("Send factory figures\r\nPassword: ");
  ztScreenFlags f;
  f.serialPort = true;
  f.passwordCaptured = true;
  EXPECT_EQ(ztRefreshScreen(s, f).serial, ztScreenActions::ReplayPassword);
  // Another byte on the same screen brings no second replay, because actionTaken stays set.
  s.Put('*', nullptr);
  EXPECT_EQ(ztRefreshScreen(s, f).serial, ztScreenActions::None);
  // A form feed starts a new screen (the owner clears the flag then).
  s.Put('\f', nullptr);
  // With the flag cleared, the same prompt on the new screen is replayed again.
  f.actionTaken = false;
  for (char c : QByteArray("Send factory figures\r\nPassword: ")) s.Put(uint8_t(c), nullptr);
  EXPECT_EQ(ztRefreshScreen(s, f).serial, ztScreenActions::ReplayPassword);
}

}  // namespace
