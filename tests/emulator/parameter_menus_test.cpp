// The parameter list and parameter screens of the emulated logger, driven
// through the driver by typed keys; the transcripts compare exact bytes.
#include "MenuSession.h"

using namespace ztCfg;
using namespace ztMenuTest;

namespace {

// Every test in this file starts its keys with this, typed on the main menu that a new session
// shows.
const QByteArray kToList = "32";  // main menu -> setup -> parameters
// Ends each message that waits for a single key; the tests check that the next key brings back the
// screen the message interrupted.
const QByteArray kAnyKey = "\r\nPress any key to continue! >";
// Shown when a typed code is refused; CodeMustBeUnique expects it to be followed directly by
// kAnyKey.
const QByteArray kNotUnique = "\r\nThe code you entered is not unique and not accepted.";

// Expected bytes of the screen a freshly added parameter opens with: limits 0..100 shown with two
// decimals, recording on, and n used both in the title and as the position. The title ends in a
// bare "\n\n", while the list title ends in "\r\n\n".
QByteArray NewParameterScreen(int n, const QByteArray& code, const QByteArray& name) {
  return "\fParameter " + QByteArray::number(n) +
         "\n\n"
         "[0] Exit\r\n"
         "[1] Code            >> " + code + "\r\n"
         "[2] Name            >> " + name + "\r\n"
         "[3] Unit            >> \r\n"
         "[4] Decimals        >> 2\r\n"
         "[5] Minimum value   >> 0.00\r\n"
         "[6] Low-low limit   >> 0.00\r\n"
         "[7] Low limit       >> 0.00\r\n"
         "[8] High limit      >> 100.00\r\n"
         "[9] High-high limit >> 100.00\r\n"
         "[A] Maximum value   >> 100.00\r\n"
         "[B] Initial value   >> 0.00\r\n"
         "[C] Record          >> Yes\r\n"
         "[P] Position        >> " + QByteArray::number(n) + "\r\n"
         "[R] Remove\r\n>";
}

// The rows of the list for parameters first..last (1-based, codes P<n>, names Name <n>).
QByteArray Rows(int first, int last) {
  QByteArray out;
  for (int n = first; n <= last; ++n) {
    QByteArray code = "P" + QByteArray::number(n);
    // Row keys run 1..9 then A..G and repeat every 16 rows, so each page starts again at 1: n = 17
    // gives index 0 and key '1', n = 16 gives 'G'. The number is right-justified to two columns
    // and the code padded to 15, so n = 3 yields "[3] Parameter  3 >> P3" plus 13 spaces, then "
    // Name 3".
    out += "[" + QByteArray(1, "123456789ABCDEFG"[(n - 1) % 16]) + "] Parameter " +
           QByteArray::number(n).rightJustified(2, ' ') + " >> " + code.leftJustified(15, ' ') + " Name " +
           QByteArray::number(n) + "\r\n";
  }
  return out;
}

// Field offsets such as kParMaximum are relative to the start of the slot that ParamSlot gives.
float F(const LoggerConfig& r, int slot, int field) { return r.F32(ParamSlot(slot) + field); }

// The list tests expect the n parameters added here to appear exactly as Rows(1, n) writes them.
LoggerConfig WithParams(int n) {
  LoggerConfig r = NewRecord();
  AddParams(r, n);
  return r;
}

}  // namespace

// A page holds 16 rows, and the title gets ", page k of m" only above 16 parameters. With exactly
// 16, "Next page" leads to an empty second page that offers add. With 96, the sixth page is the
// last and still offers add.
TEST(ParameterMenus, ListPages) {
  struct Case {
    const char* name;
    int count;
    QByteArray keys;    // after opening the list
    QByteArray screen;  // the last screen they show
  };
  const Case cases[] = {
      {"empty", 0, "", "\fParameter\r\n\n[0] Exit\r\n[N] Add new parameter\r\n"},
      {"three", 3, "", "\fParameter\r\n\n[0] Exit\r\n" + Rows(1, 3) + "[N] Add new parameter\r\n"},
      {"sixteen: next page", 16, "", "\fParameter\r\n\n[0] Exit\r\n" + Rows(1, 16) + "[N] Next page\r\n"},
      {"sixteen: empty second page without numbers", 16, "N",
       "\fParameter\r\n\n[0] Exit\r\n[N] Add new parameter\r\n[P] Previous page\r\n"},
      {"twenty: page 1 of 2", 20, "", "\fParameter, page 1 of 2\r\n\n[0] Exit\r\n" + Rows(1, 16) + "[N] Next page\r\n"},
      {"twenty: page 2 of 2", 20, "N",
       "\fParameter, page 2 of 2\r\n\n[0] Exit\r\n" + Rows(17, 20) +
           "[N] Add new parameter\r\n[P] Previous page\r\n"},
      {"twenty: back to page 1", 20, "NP",
       "\fParameter, page 1 of 2\r\n\n[0] Exit\r\n" + Rows(1, 16) + "[N] Next page\r\n"},
      {"96: the last page offers add", 96, "NNNNN",
       "\fParameter, page 6 of 6\r\n\n[0] Exit\r\n" + Rows(81, 96) +
           "[N] Add new parameter\r\n[P] Previous page\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so page keys from one case do not carry over into the next.
    MenuSession s(WithParams(c.count));
    // Only the last screen of the typed keys is compared, so the list drawn on the way to it is
    // not part of the expectation.
    EXPECT_EQ(s.Screen(kToList + c.keys), c.screen);
  }
}

TEST(ParameterMenus, AddToAnEmptyList) {
  MenuSession s;
  s.Type(kToList);
  // N opens the new parameter's screen at once, with the generated code PAR001 and name Parameter
  // 1.
  EXPECT_EQ(s.Type("N"), NewParameterScreen(1, "PAR001", "Parameter 1"));
  const LoggerConfig& w = s.Working();
  EXPECT_EQ(w.ParamCount(), 1);
  // ParamOrder(i) is the slot shown at list position i; the first parameter went to slot 0.
  EXPECT_EQ(w.ParamOrder(0), 0);
  EXPECT_EQ(F(w, 0, kParMaximum), 100.0f);
  // The record holds the defaults the screen shows: maximum 100 and Record 1 (Yes).
  EXPECT_EQ(w.U8(ParamSlot(0) + kParRecord), 1);
  // Leaving the parameter screen draws the list, now with its single row.
  EXPECT_EQ(s.Type("0"), "\fParameter\r\n\n[0] Exit\r\n"
                         "[1] Parameter  1 >> PAR001          Parameter 1\r\n"
                         "[N] Add new parameter\r\n");
  // Leaving the list while the working record differs from the committed one asks before saving.
  EXPECT_EQ(s.Type("0"), "\r\nSave changes?\r\nChoose yes/no >");
  s.Type("Y");
  // Only after Y does the committed record hold the parameter, and only then does ConfigChanged
  // report true.
  EXPECT_EQ(s.Committed().ParamCount(), 1);
  EXPECT_TRUE(s.driver->ConfigChanged());
}

TEST(ParameterMenus, AddTakesTheFirstFreeSlot) {
  LoggerConfig r = NewRecord();
  AddParam(r, 0, "A", "a");
  AddParam(r, 2, "C", "c");
  MenuSession s(r);
  s.Type(kToList + "N");
  // The new parameter is third in list order but lives in slot 1, the lowest free slot.
  EXPECT_EQ(s.Working().ParamOrder(2), 1);
  // The generated number follows the slot (slot 1 gives 002), not the list position.
  EXPECT_EQ(s.Working().Text(ParamSlot(1) + kParCode, kParCodeSize), QByteArray("PAR002"));
}

TEST(ParameterMenus, GeneratedCodesNeverRepeatAnExistingCode) {
  // Slot 1 is free, but another parameter already carries the code that
  // slot 1 would be given.
  LoggerConfig r = NewRecord();
  // Lower case here still blocks PAR002, because codes are compared without regard to case (see
  // CodeMustBeUnique).
  AddParam(r, 0, "par002", "Level");
  AddParam(r, 2, "PAR003", "Flow");
  MenuSession s(r);
  // Slot 1 would give PAR002, which collides with par002; 3 collides with PAR003, so the code and
  // name take 4. The title shows list position 3.
  EXPECT_EQ(s.Screen(kToList + "N"), NewParameterScreen(3, "PAR004", "Parameter 4"));
  EXPECT_EQ(s.Working().ParamOrder(2), 1);
}

TEST(ParameterMenus, TheNinetySeventhIsRefused) {
  MenuSession s(WithParams(96));
  // Five N keys step from page 1 to page 6, which holds rows 81..96.
  s.Type(kToList + "NNNNN");
  // On the full last page, N shows the limit message instead of a new parameter screen.
  EXPECT_EQ(s.Type("N"),
            "\r\nYou have reached the maximum number of parameters!\r\n"
            "You could consider to remove a less relevant parameter to free an entry.\r\n" + kAnyKey);
  // Any key after the message redraws the same page, and the count stays at 96.
  EXPECT_EQ(s.Type("q"), "\fParameter, page 6 of 6\r\n\n[0] Exit\r\n" + Rows(81, 96) +
                             "[N] Add new parameter\r\n[P] Previous page\r\n");
  EXPECT_EQ(s.Working().ParamCount(), 96);
}

TEST(ParameterMenus, CodeMustBeUnique) {
  struct Case {
    const char* name;
    int params;
    QByteArray typed;
    bool accepted;
  };
  // Codes are compared without case against the other parameters only, so "p1" on parameter 1 is
  // accepted. An empty code is refused both while slots are free and when all 96 are used.
  const Case cases[] = {
      {"new code", 3, "FLOW", true},
      {"own code in other case", 3, "p1", true},
      {"another's code", 3, "P2", false},
      {"another's code in other case", 3, "p3", false},
      {"empty while slots are free", 3, "", false},
      {"empty with all 96 slots used", 96, "", false},
      {"15 characters", 3, "ABCDEFGHIJKLMNOPQ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuSession s(WithParams(c.params));
    // Opens list row 1, parameter 1, whose code is P1.
    s.Type(kToList + "1");
    // Key 1 starts the code input with "P1" already typed; two backspaces clear it before the case
    // text and Enter.
    QByteArray out = s.Type("1\b\b" + c.typed + "\r");
    QByteArray code = s.Working().Text(ParamSlot(0) + kParCode, kParCodeSize);
    if (c.accepted) {
      // Accepted text is cut to 15 characters: the 17-letter case stores ABCDEFGHIJKLMNO.
      EXPECT_EQ(code, c.typed.left(15));
      EXPECT_FALSE(out.contains(kNotUnique));
    } else {
      // A refused code leaves P1 in the working record.
      EXPECT_EQ(code, QByteArray("P1"));
      EXPECT_TRUE(out.endsWith(kNotUnique + kAnyKey)) << out.constData();
      // The key after the message returns to the parameter screen.
      EXPECT_TRUE(s.Type("x").startsWith("\fParameter 1\n\n"));
    }
  }
}

TEST(ParameterMenus, LineInputsTranscript) {
  MenuSession s(WithParams(1));
  s.Type(kToList + "1");
  // The prompt prints the current value as editable text; the input continues from it.
  EXPECT_EQ(s.Type("1"), "Code: P1");
  // Each backspace echoes "\b \b"; Enter echoes nothing further and redraws the screen with the
  // new code.
  EXPECT_TRUE(s.Type("\b\bX\r").startsWith("\b \b\b \bX\fParameter 1\n\n[0] Exit\r\n[1] Code            >> X\r\n"));
  EXPECT_EQ(s.Type("2"), "Name: Name 1");
  EXPECT_EQ(s.Type("3"), "3");  // inside the name input "3" is text
  s.Type("\r");
  // The typed 3 was appended to the prefilled "Name 1".
  EXPECT_EQ(s.Working().Text(ParamSlot(0) + kParName, kParNameSize), QByteArray("Name 13"));
  EXPECT_EQ(s.Type("3"), "Unit: ");
  s.Type("m3/s\r");
  EXPECT_EQ(s.Type("4"), "Decimals (0..6): 2");
  // The 9 is echoed even though the range is 0..6; the limit is applied on Enter.
  EXPECT_EQ(s.Type("\b9\r").left(4), "\b \b9");
  EXPECT_EQ(s.Working().U8(ParamSlot(0) + kParDecimals), 6);  // limited to 6
  // Float prompts show six decimals, whatever the Decimals field holds.
  EXPECT_EQ(s.Type("5"), "Minimum value: 0.000000");
  EXPECT_EQ(s.Type("\r").left(1), "\f");  // Enter keeps the value
  // Once Decimals is 1, every value on the screen is drawn with one decimal. Record shows No
  // because WithParams leaves recording at 0 (see RecordAnswer).
  EXPECT_EQ(s.Type("4\b1\r"), "Decimals (0..6): 6\b \b1\fParameter 1\n\n"
                              "[0] Exit\r\n"
                              "[1] Code            >> X\r\n"
                              "[2] Name            >> Name 13\r\n"
                              "[3] Unit            >> m3/s\r\n"
                              "[4] Decimals        >> 1\r\n"
                              "[5] Minimum value   >> 0.0\r\n"
                              "[6] Low-low limit   >> 0.0\r\n"
                              "[7] Low limit       >> 0.0\r\n"
                              "[8] High limit      >> 100.0\r\n"
                              "[9] High-high limit >> 100.0\r\n"
                              "[A] Maximum value   >> 100.0\r\n"
                              "[B] Initial value   >> 0.0\r\n"
                              "[C] Record          >> No\r\n"
                              "[P] Position        >> 1\r\n"
                              "[R] Remove\r\n>");
  // The unit field holds 15 characters.
  s.Type("3" + QByteArray(20, 'u') + "\r");
  // Of the 20 typed u's, only 11 fit after "m3/s" (4 + 11 = 15); the other 9 are dropped.
  EXPECT_EQ(s.Working().Text(ParamSlot(0) + kParUnit, kParUnitSize), "m3/s" + QByteArray(11, 'u'));
}

TEST(ParameterMenus, RecordAnswer) {
  MenuSession s(WithParams(1));
  s.Type(kToList + "1");
  ASSERT_EQ(s.Working().U8(ParamSlot(0) + kParRecord), 0);
  // C asks for a single digit, and that key answers it without Enter.
  EXPECT_EQ(s.Type("C"), "Record historical values (0 = No, 1 = Yes): ");
  s.Type("1");
  EXPECT_EQ(s.Working().U8(ParamSlot(0) + kParRecord), 1);
  // A key other than 0 or 1 leaves the value unchanged and redraws the screen, still showing Yes.
  EXPECT_TRUE(s.Type("C" "x").endsWith("[C] Record          >> Yes\r\n[P] Position        >> 1\r\n[R] Remove\r\n>"));
  s.Type("C0");
  EXPECT_EQ(s.Working().U8(ParamSlot(0) + kParRecord), 0);
}

TEST(ParameterMenus, LimitedValues) {
  // Each case starts from minimum 0, low-low 10, low 20, high 80, high-high 90,
  // maximum 100, initial 50, then types one value.
  struct Case {
    const char* name;
    QByteArray keys;
    float min, lowLow, low, high, highHigh, max, initial;
  };
  const Case cases[] = {
      {"low above high stores high", "7" "95", 0, 10, 80, 80, 90, 100, 80},
      {"minimum above low-low raises low-low, low and initial", "5" "60", 60, 60, 60, 80, 90, 100, 60},
      {"minimum is limited by high", "5" "85", 80, 80, 80, 80, 90, 100, 80},
      {"minimum far below", "5" "-5000000000", -1e9f, 10, 20, 80, 90, 100, 50},
      {"maximum below high-high lowers high-high, high and initial", "A" "30", 0, 10, 20, 30, 30, 30, 30},
      {"maximum far above", "A" "99999999999", 0, 10, 20, 80, 90, 1e9f, 50},
      {"initial below low stores low", "B" "5", 0, 10, 20, 80, 90, 100, 20},
      {"initial above high stores high", "B" "85", 0, 10, 20, 80, 90, 100, 80},
      {"high-high below low stores low", "9" "-3", 0, 10, 20, 20, 20, 100, 20},
      {"high above high-high stores high-high", "8" "95", 0, 10, 20, 90, 90, 100, 50},
      {"low-low below minimum stores minimum", "6" "-1", 0, 0, 20, 80, 90, 100, 50},
      {"decimals", "B" "55.5", 0, 10, 20, 80, 90, 100, 55.5f},
      {"letters and commas are not typed", "B" "5a,5", 0, 10, 20, 80, 90, 100, 55},
      {"not a number stores the low end", "B" "-", 0, 10, 20, 80, 90, 100, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerConfig r = WithParams(1);
    // Written into the record before the session opens, so the parameter screen starts from these
    // limits.
    const std::pair<int, float> start[] = {{kParMinimum, 0},  {kParLowLow, 10},   {kParLow, 20},    {kParHigh, 80},
                                           {kParHighHigh, 90}, {kParMaximum, 100}, {kParInitial, 50}};
    for (auto [field, v] : start) r.SetF32(ParamSlot(0) + field, v);
    MenuSession s(r);
    // Clear the initial text (at most 16 characters) before typing.
    s.Type(kToList + "1" + c.keys.left(1) + QByteArray(16, '\b') + c.keys.mid(1) + "\r");
    const LoggerConfig& w = s.Working();
    EXPECT_FLOAT_EQ(F(w, 0, kParMinimum), c.min);
    EXPECT_FLOAT_EQ(F(w, 0, kParLowLow), c.lowLow);
    EXPECT_FLOAT_EQ(F(w, 0, kParLow), c.low);
    EXPECT_FLOAT_EQ(F(w, 0, kParHigh), c.high);
    EXPECT_FLOAT_EQ(F(w, 0, kParHighHigh), c.highHigh);
    EXPECT_FLOAT_EQ(F(w, 0, kParMaximum), c.max);
    EXPECT_FLOAT_EQ(F(w, 0, kParInitial), c.initial);
  }
}

TEST(ParameterMenus, MoveToAnotherPage) {
  MenuSession s(WithParams(20));
  s.Type(kToList + "3");
  // The prompt range runs up to the parameter count, here 20.
  EXPECT_EQ(s.Type("P"), "Move to position (1..20): ");
  // The 18 is echoed; Enter then shows the list on the page that holds the new position, not the
  // parameter screen.
  QByteArray list = s.Type("18\r");
  EXPECT_TRUE(list.startsWith("18\fParameter, page 2 of 2\r\n\n[0] Exit\r\n")) << list.constData();
  // Position 18 is row key 2 on page 2, since page 2 starts at 17 with key 1.
  EXPECT_TRUE(list.contains("[2] Parameter 18 >> P3              Name 3\r\n")) << list.constData();
  EXPECT_TRUE(list.contains("[1] Parameter 17 >> P18             Name 18\r\n")) << list.constData();
  const LoggerConfig& w = s.Working();
  // List position 17 now holds slot 2, which is P3.
  EXPECT_EQ(w.ParamOrder(17), 2);
  EXPECT_EQ(w.ParamOrder(2), 3);   // the ones after it moved up
  EXPECT_EQ(w.ParamOrder(16), 17);
  // Row "2" opens the moved parameter.
  EXPECT_TRUE(s.Type("2").contains("[1] Code            >> P3\r\n"));
}

TEST(ParameterMenus, MoveLimits) {
  struct Case {
    QByteArray typed;
    int slotAtFirst;
  };
  // "" leaves slot 0 first, and "0" and "1" both move parameter 2 (slot 1) to the front. "99" and
  // "2.9" leave slot 0 first, which holds whether they are refused or place it after position 1.
  const Case cases[] = {{"", 0}, {"0", 1}, {"99", 0}, {"1", 1}, {"2.9", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.constData());
    MenuSession s(WithParams(3));
    s.Type(kToList + "2P" + c.typed + "\r");  // moves parameter 2
    EXPECT_EQ(s.Working().ParamOrder(0), c.slotAtFirst);
    // Depth counts from the main menu at 0 and the setup at 1, so 2 means each input, valid or
    // not, ends back in the parameter list.
    EXPECT_EQ(s.Menu().depth, 2);
  }
}

TEST(ParameterMenus, Remove) {
  MenuSession s(WithParams(3));
  s.Type(kToList + "2");
  EXPECT_EQ(s.Type("R"), "\r\nReally want to remove?\r\nChoose yes/no >");
  EXPECT_EQ(s.Type("x"), QByteArray());  // other keys do nothing
  // N returns to the parameter screen without removing anything.
  EXPECT_TRUE(s.Type("N").startsWith("\fParameter 2\n\n"));
  // RY removes parameter 2 and shows the list, where P3 is now row 2.
  QByteArray list = s.Type("RY");
  EXPECT_TRUE(list.endsWith("\fParameter\r\n\n[0] Exit\r\n"
                            "[1] Parameter  1 >> P1              Name 1\r\n"
                            "[2] Parameter  2 >> P3              Name 3\r\n"
                            "[N] Add new parameter\r\n"))
      << list.constData();
  const LoggerConfig& w = s.Working();
  EXPECT_EQ(w.ParamCount(), 2);
  // The removed slot is zeroed in the working record.
  EXPECT_EQ(w.Bytes().mid(ParamSlot(1), kParamSlotSize), QByteArray(kParamSlotSize, '\0'));
  // "N" to the save question brings it back.
  s.Type("0N");
  // w still refers to the session's working record and now shows the reverted contents.
  EXPECT_EQ(w.ParamCount(), 3);
  EXPECT_EQ(w.Text(ParamSlot(1) + kParCode, kParCodeSize), QByteArray("P2"));
}

TEST(ParameterMenus, RemoveOfAParameterFedByAChannelIsRefused) {
  LoggerConfig r = WithParams(3);
  AddEntry(r, 4, 266, "QX-OI-AX 1");
  AddChannel(r, 7, 4, 1, 1);
  MenuSession s(r);
  s.Type(kToList + "2R");
  // Y is refused with a message naming the entry whose channel uses the parameter.
  EXPECT_EQ(s.Type("Y"), "\r\nThis parameter is in use by actor QX-OI-AX 1!" + kAnyKey);
  s.Type("k");
  EXPECT_EQ(s.Working().ParamCount(), 3);
  // Nothing was changed, so the working record still equals the committed one.
  EXPECT_EQ(s.Working(), s.Committed());
}
