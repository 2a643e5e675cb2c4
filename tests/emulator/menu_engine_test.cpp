// The menu engine driven by keys through a small set of test screens; the
// transcripts compare the exact screen bytes.
#include "emulator/MenuEngine.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

using namespace ztMenu;

namespace {

class FakeIo : public MenuIo {
 public:
  bool EmitText(const char* bytes, int length) override {
    out.append(bytes, length);
    return true;
  }
  int TakeKey(uint8_t& k) override {
    if (keys.isEmpty()) return 0;
    k = uint8_t(keys[0]);
    keys.remove(0, 1);
    return 1;
  }
  QByteArray keys, out;
};

constexpr int kStoreName = 1025;
constexpr int kStoreTime = 1026;
constexpr int kStoreNothing = 1027;
constexpr int kNameOff = ztCfg::kSystemName;
constexpr int kChanByte = ztCfg::kChannels + 3 * ztCfg::kChannelSize;

// Inner level without a block: "V" asks for version 1, "0" leaves.
void Inner(MenuContext& c, int level) {
  int s = c.Dispatch(level, [](MenuContext& c, int) {
    c.Emit("\fInner\r\n>");
    c.state = kMenuKey;
  });
  if (s != kMenuKey) return;
  if (c.key == 'V') c.Top().requiredVersion = 1;
  if (c.key == '0') c.ExitLevel();
}

// Edits the general settings (a level with a committed block).
void Edit(MenuContext& c, int level) {
  int s = c.Dispatch(level, [](MenuContext& c, int) {
    c.Emit(Format("\fEdit %s\r\n>", c.Working().SystemName().constData()));
    c.state = kMenuKey;
  });
  LoggerConfig& w = c.Working();
  switch (s) {
    case kMenuKey:
      switch (c.key) {
        case '0': c.ExitLevel(); break;
        case '1':
          c.Emit("Name: ");
          c.StartLineInput(w.SystemName(), 32, kLineText, kStoreName);
          break;
        case '2':
          c.Emit("Secs: ");
          c.StartLineInput("", 0, kLineTime, kStoreTime);
          break;
        case '3': c.Push(Inner, ztCfg::kDataLogSchedule, ztCfg::kScheduleSize, false); break;
        case '4':
          c.Emit("Code: ");
          c.StartLineInput("", 16, kLineText, kStoreName);
          break;
        case '5':
          c.Emit("Long: ");
          c.StartLineInput("", 0, kLineText, kStoreNothing);
          break;
        case '6':
          c.Emit("Int: ");
          c.StartLineInput("", 0, kLineInteger, kStoreNothing);
          break;
        case '7':
          c.Emit("Dec: ");
          c.StartLineInput("", 0, kLineDecimal, kStoreNothing);
          break;
        case 'C':
          w.SetU8(kChanByte, 0x81);
          c.channelsChanged = true;
          c.state = kRedraw;
          break;
        case 'K': c.PressAnyKey(kRedraw); break;
      }
      break;
    case kSaveQuestion: c.AnswerSaveQuestion(); break;
    case kStoreName:
      w.SetText(kNameOff, ztCfg::kSystemNameSize, c.Line());
      c.state = kRedraw;
      break;
    case kStoreTime:
      w.SetU32(ztCfg::kDataLogSchedule + ztCfg::kSchedNormal, ParseTime(c.Line(), 5000, 0, 86400000));
      c.state = kRedraw;
      break;
    case kStoreNothing: c.state = kRedraw; break;
  }
}

void Root(MenuContext& c, int level) {
  int s = c.Dispatch(level, [](MenuContext& c, int) {
    c.Emit("\fRoot\r\n>");
    c.state = kMenuKey;
  });
  if (s == kMenuKey && c.key == 'E') c.Push(Edit, ztCfg::kGeneral, ztCfg::kGeneralSize, true);
  if (s == kSaveQuestion) c.AnswerSaveQuestion();
}

class MenuEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    committed.SetU8(ztCfg::kVersion, 1);
    committed.SetText(kNameOff, ztCfg::kSystemNameSize, "abcd");
    ctx.Initialise(&io, &working, &committed, Root);
  }
  // Feeds the keys one step each, then one more step for a due redraw; returns what was emitted.
  QByteArray Keys(const QByteArray& keys) {
    io.out.clear();
    io.keys += keys;
    while (!io.keys.isEmpty()) ctx.Step();
    ctx.Step();
    return io.out;
  }
  FakeIo io;
  LoggerConfig committed, working;
  MenuContext ctx;
};

}  // namespace

TEST_F(MenuEngine, FirstStepDrawsAndEachStepTakesOneKey) {
  ctx.Step();
  EXPECT_EQ(io.out, QByteArray("\fRoot\r\n>"));
  io.keys = "xyz";
  ctx.Step();
  EXPECT_EQ(io.keys, QByteArray("yz"));
  EXPECT_EQ(ctx.key, 'X');  // menu keys arrive upper-cased
  EXPECT_EQ(Keys("e"), QByteArray("\fEdit abcd\r\n>"));
  EXPECT_EQ(ctx.depth, 1);
}

TEST_F(MenuEngine, LineEditorTranscripts) {
  struct Case {
    const char* name;
    QByteArray keys;
    QByteArray screen;
    QByteArray stored;
  };
  const Case cases[] = {
      // Typing 1, 2, cursor left, 3, Enter: inserted before the 2.
      {"insert after cursor left", QByteArray("4") + "12\x1b[D3\r", "Code: 12\b32\b\fEdit 132\r\n>", "132"},
      // Backspace with the cursor after b of abcd.
      {"backspace mid-line", QByteArray("1") + "\x1b[D\x1b[D\b\r", "Name: abcd\b\b\bcd \b\b\b\fEdit acd\r\n>", "acd"},
      // Right at the end does nothing; left then right re-emits the character passed.
      {"cursor right", QByteArray("4") + "ab\x1b[C\x1b[D\x1b[Cc\r", "Code: ab\bbc\fEdit abc\r\n>", "abc"},
      // Backspace and cursor left at the start of the line are ignored.
      {"at line start", QByteArray("4") + "\b\x1b[Dx\r", "Code: x\fEdit x\r\n>", "x"},
      // "[" is never typed; control characters and DEL are ignored.
      {"ignored keys", QByteArray("4") + "a[\x01\x7f\xe9" "b\r", "Code: ab\fEdit ab\r\n>", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Keys("E");
    EXPECT_EQ(Keys(c.keys), c.screen);
    EXPECT_EQ(working.SystemName(), c.stored);
  }
}

TEST_F(MenuEngine, FieldLimits) {
  Keys("E");
  // Field size 16: 15 characters, the 16th is ignored without echo.
  EXPECT_EQ(Keys("4" + QByteArray(15, 'k')), "Code: " + QByteArray(15, 'k'));
  EXPECT_EQ(Keys("Z"), QByteArray());
  EXPECT_EQ(ctx.length, 15);
  Keys("\r");
  // No maximum: the 128-byte buffer holds 127 characters.
  Keys("5" + QByteArray(130, 'm'));
  EXPECT_EQ(ctx.length, 127);
  EXPECT_EQ(ctx.Line(), QByteArray(127, 'm'));
  Keys("\r");
  // An initial text longer than the buffer is cut to 127 characters.
  ctx.StartLineInput(QByteArray(200, 'q'), 0, kLineText, kStoreNothing);
  EXPECT_EQ(ctx.length, 127);
  EXPECT_EQ(ctx.line[127], 0);
}

TEST_F(MenuEngine, InputClasses) {
  Keys("E");
  Keys("6");  // integer: digits and "-"
  Keys("x9-");
  EXPECT_EQ(ctx.Line(), QByteArray("9-"));
  Keys("\r7");  // decimal: digits, "-" and "."
  Keys("x1.5-");
  EXPECT_EQ(ctx.Line(), QByteArray("1.5-"));
  Keys("\r2");
  Keys("ab1:75:80xy");
  EXPECT_EQ(ctx.Line(), QByteArray("1:75:80"));  // time: digits, ":" and "."
}

TEST_F(MenuEngine, TimeInputStores) {
  struct Case {
    QByteArray typed;
    uint32_t ms;
  };
  const Case cases[] = {
      {"1:75:80", (3600 + 59 * 60 + 59) * 1000u},  // minutes and seconds above 59 read as 59
      {"90", 90000},                                // no colon: seconds
      {"", 5000},                                   // empty: the default
      {"1.5", 1500},
      {"0:1", 60000},
      {"99999999999999999999:0", 86400000},  // huge hours clamp to the high limit, never wrap
      {"1194:0:0", 86400000},                // 32-bit arithmetic would wrap this to 00:57:12
  };
  Keys("E");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.constData());
    Keys("2" + c.typed + "\r");
    EXPECT_EQ(working.U32(ztCfg::kDataLogSchedule + ztCfg::kSchedNormal), c.ms);
  }
}

TEST_F(MenuEngine, ExitWithoutChangePopsWithoutQuestion) {
  Keys("E");
  EXPECT_EQ(Keys("0"), QByteArray("\fRoot\r\n>"));
  EXPECT_EQ(ctx.depth, 0);
  EXPECT_FALSE(ctx.modified);
}

TEST_F(MenuEngine, RevertAndCommit) {
  Keys("E");
  Keys("1\b\b\bXY\r");
  EXPECT_EQ(working.SystemName(), QByteArray("aXY"));
  EXPECT_EQ(Keys("0"), QByteArray("\r\nSave changes?\r\nChoose yes/no >"));
  EXPECT_EQ(Keys("q"), QByteArray());  // other keys leave the question
  EXPECT_EQ(ctx.state, kSaveQuestion);
  EXPECT_EQ(Keys("n"), QByteArray("\fRoot\r\n>"));
  EXPECT_EQ(working.SystemName(), QByteArray("abcd"));
  EXPECT_EQ(committed.SystemName(), QByteArray("abcd"));
  EXPECT_FALSE(ctx.modified);  // "N" leaves it as it was

  Keys("E1\bZ\r0");
  LoggerConfig before = committed;
  EXPECT_EQ(Keys("Y"), QByteArray("\fRoot\r\n>"));
  EXPECT_EQ(committed.SystemName(), QByteArray("abcZ"));
  EXPECT_TRUE(ctx.modified);
  // Only the level's block reached the committed record.
  before.SetText(kNameOff, ztCfg::kSystemNameSize, "abcZ");
  EXPECT_EQ(committed, before);
  // "N" after a commit leaves the flag set.
  Keys("E1\b\r0N");
  EXPECT_TRUE(ctx.modified);
}

TEST_F(MenuEngine, ChannelTableFollowsTheAnswer) {
  committed.SetU8(kChanByte + 1, 7);  // outside the edited block
  ctx.Initialise(&io, &working, &committed, Root);
  Keys("EC");
  EXPECT_EQ(Keys("0"), QByteArray("\r\nSave changes?\r\nChoose yes/no >"));  // block unchanged, channels changed
  Keys("N");
  EXPECT_EQ(working.U8(kChanByte), 0);
  EXPECT_EQ(working.U8(kChanByte + 1), 7);
  EXPECT_FALSE(ctx.channelsChanged);
  Keys("EC0Y");
  EXPECT_EQ(committed.U8(kChanByte), 0x81);
  EXPECT_FALSE(ctx.channelsChanged);
  EXPECT_TRUE(ctx.modified);
}

TEST_F(MenuEngine, RequiredVersionPassesUpAndIsCommitted) {
  committed.SetU8(ztCfg::kVersion, 0);
  ctx.Initialise(&io, &working, &committed, Root);
  Keys("E3V0");  // the inner level needs version 1 and passes it to its parent
  EXPECT_EQ(ctx.depth, 1);
  EXPECT_EQ(ctx.Top().requiredVersion, 1);
  Keys("1\bQ\r0Y");
  EXPECT_EQ(committed.Version(), 1);
  EXPECT_EQ(working.Version(), 1);
  // Reverting does not raise it.
  committed.SetU8(ztCfg::kVersion, 0);
  ctx.Initialise(&io, &working, &committed, Root);
  Keys("E3V01\bQ\r0N");
  EXPECT_EQ(committed.Version(), 0);
}

TEST_F(MenuEngine, PressAnyKeyResumes) {
  Keys("E");
  EXPECT_EQ(Keys("K"), QByteArray("\r\nPress any key to continue! >"));
  EXPECT_EQ(ctx.state, kAnyKey);
  EXPECT_EQ(Keys("0"), QByteArray("\fEdit abcd\r\n>"));  // the "0" only answers, it does not exit
  EXPECT_EQ(ctx.depth, 1);
  ctx.AskRemove();
  EXPECT_TRUE(io.out.endsWith("\r\nReally want to remove?\r\nChoose yes/no >"));
  EXPECT_EQ(ctx.state, kRemoveQuestion);
}

TEST_F(MenuEngine, StackLimitsAndReplace) {
  for (int i = 0; i < kMaxDepth; ++i) EXPECT_TRUE(ctx.Push(Inner, 0, 16, false));
  EXPECT_FALSE(ctx.Push(Inner, 0, 16, false));
  EXPECT_EQ(ctx.depth, kMaxDepth);
  // The step descends through all levels to the top one.
  EXPECT_EQ(Keys(""), QByteArray("\fInner\r\n>"));
  ctx.Replace(Edit);
  EXPECT_EQ(Keys(""), QByteArray("\fEdit abcd\r\n>"));
  for (int i = 0; i < 10; ++i) ctx.Pop();
  EXPECT_EQ(ctx.depth, 0);
  // Ranges outside the record are refused.
  EXPECT_FALSE(ctx.Push(Inner, ztCfg::kSize - 4, 8, true));
  EXPECT_FALSE(ctx.Push(Inner, -1, 8, true));
  EXPECT_FALSE(ctx.Push(Inner, 0, 0, true));
  EXPECT_EQ(ctx.depth, 0);
}

TEST_F(MenuEngine, PushCopiesCommittedBlockOverWorking) {
  working.SetText(kNameOff, ztCfg::kSystemNameSize, "stale");
  ctx.Push(Edit, ztCfg::kGeneral, ztCfg::kGeneralSize, true);
  EXPECT_EQ(working.SystemName(), QByteArray("abcd"));
  working.SetText(kNameOff, ztCfg::kSystemNameSize, "edit");
  ctx.Push(Inner, kNameOff, 8, false);  // no committed block: edits in place
  EXPECT_EQ(working.SystemName(), QByteArray("edit"));
}

TEST(MenuHelpers, RowKeys) {
  const char keys[] = "123456789ABCDEFG";
  for (int r = 0; r < 16; ++r) {
    EXPECT_EQ(KeyOfRow(r), keys[r]);
    EXPECT_EQ(RowOfKey(uint8_t(keys[r])), r);
  }
  EXPECT_EQ(RowOfKey('c'), 11);
  for (uint8_t k : {'0', 'H', 'h', 'N', ' ', '\r'}) EXPECT_EQ(RowOfKey(k), -1);
  EXPECT_EQ(KeyOfRow(16), '-');
  EXPECT_EQ(KeyOfRow(-1), '-');
}

TEST(MenuHelpers, ParseNumber) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {{"", 7.0},      {"1,5", 1.5},  {"-3.25", -3.25}, {"-20", -10.0}, {"500", 100.0},
                        {"abc", -10.0}, {"-", -10.0},  {"12abc", -10.0}, {"1.5-", -10.0}, {" 2.5 ", 2.5},  {".", -10.0},   {"1e3", 100.0},
                        {"0.000", 0.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseNumber(c.text, 7.0, -10.0, 100.0), c.value) << c.text;
  EXPECT_DOUBLE_EQ(ParseNumber(QByteArray(127, '9'), 0, -10.0, 100.0), 100.0);
  EXPECT_DOUBLE_EQ(ParseNumber("-" + QByteArray(126, '9'), 0, -10.0, 100.0), -10.0);
}

TEST(MenuHelpers, ParseTimeAndIntervalText) {
  EXPECT_EQ(ParseTime("", 42, 100, 200), 42u);  // the default is not limited
  EXPECT_EQ(ParseTime("0:0:1", 0, 5000, 9000), 5000u);
  EXPECT_EQ(ParseTime("25:00:00", 0, 0, 86400000), 86400000u);
  EXPECT_EQ(ParseTime("4294967.296", 0, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(ParseTime("1:-5", 0, 0, 0xFFFFFFFFu), (3600 + 59 * 60) * 1000u);

  struct Case {
    uint32_t ms;
    int kind;
    bool disabled;
    const char* text;
  };
  const Case cases[] = {{3600000, 0, false, "01:00:00"}, {0, 0, false, "00:00:00"},
                        {0, 16, false, "Data log interval"}, {0, 1, false, "Not used"},
                        {0, 17, false, "Not used"},      {5000, 0, true, "Disabled"},
                        {90061000, 0, false, "25:01:01"}, {0xFFFFFFFFu, 16, false, "1193:02:47"}};
  for (const Case& c : cases) EXPECT_EQ(IntervalText(c.ms, c.kind, c.disabled), QByteArray(c.text));
}

TEST(MenuHelpers, MoveInList) {
  auto move = [](int from, int to) {
    uint8_t l[5] = {10, 11, 12, 13, 14};
    MoveInList(l, 5, from, to);
    return QByteArray(reinterpret_cast<char*>(l), 5).toHex();
  };
  EXPECT_EQ(move(0, 2), QByteArray("0b0c0a0d0e"));
  EXPECT_EQ(move(4, 1), QByteArray("0a0e0b0c0d"));
  EXPECT_EQ(move(3, 3), QByteArray("0a0b0c0d0e"));
  EXPECT_EQ(move(0, 5), QByteArray("0a0b0c0d0e"));  // outside: nothing moves
  EXPECT_EQ(move(-1, 2), QByteArray("0a0b0c0d0e"));
}

TEST(MenuHelpers, NumbersIgnoreTheUserLocale) {
  // A locale with a decimal comma, when the machine has one.
  const char* had = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = had ? had : "C";
  bool comma = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name)) {
      comma = true;
      break;
    }
  }
  EXPECT_EQ(Fixed(1.5, 2), QByteArray("1.50"));
  EXPECT_EQ(Fixed(-1234567.125, 3), QByteArray("-1234567.125"));
  EXPECT_EQ(Fixed(100.0, 0), QByteArray("100"));
  EXPECT_DOUBLE_EQ(ParseNumber("2.75", 0, -10, 10), 2.75);
  EXPECT_EQ(ParseTime("1.25", 0, 0, 100000), 1250u);
  EXPECT_EQ(Format("%d|%s|%02u", -5, "x", 7u), QByteArray("-5|x|07"));
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!comma) std::printf("no decimal-comma locale installed; checked in the C locale only\n");
}
