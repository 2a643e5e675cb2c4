#pragma once
#include <QByteArray>
#include <QList>

// Click navigation of the logger's text menus: what a click on the terminal
// screen sends. Plain logic, no widgets: the session window passes the screen
// and the click, performs the writes and applies the flag changes.
//
// Coordinates: every position here is an index into the screen text, where a
// line break is CR LF and counts two. The terminal widget counts a line break
// as one; convert its caret with ScreenPosFromWidget before Click and
// CursorPos with WidgetPosFromScreen before putting the caret back.
class ztClickNavigator {
 public:
  struct Input {
    QByteArray screen;     // ScreenText
    QByteArray memo;       // the text the widget shows, as screen text; empty:
                           // the same as screen (the usual case)
    int caret = 0;         // index of the character right of the clicked caret
    bool hasSelection = false;
    int cursorPos = 0;     // CursorPos, the logger's write position
    bool screenActionTaken = false;
  };

  struct Result {
    // Each entry is one write, in order, with ztDriver::WriteAndFlush. Stop at
    // the first failure; on a serial session a failure disconnects.
    QList<QByteArray> writes;
    bool screenActionTaken = false;  // the new value of ScreenActionTaken
    // Put the widget's caret back at CursorPos (the logger's echo moves it);
    // false when the click was ignored or ended on an option key.
    bool restoreCaret = false;
  };

  // Applies the click rules:
  // - nothing with a selection or a caret below 3;
  // - "Press any key" on the screen: CR, then the cursor placement below;
  // - otherwise the first of: the key hints "<Ctrl>A<Shift>M<Ctrl>D" (also V,
  //   S, P, R) send 01 <letter> 04; "<Enter>" CR; "<Esc>" ESC; "<Ctrl>Z" 1A;
  //   inside "Choose yes/no" the words "yes"/"no" send y/n; an option key
  //   before " =" near the click sends that key and ends the handling;
  // - cursor placement: with screenActionTaken, an input prompt after the
  //   first ": " is the target; otherwise a menu item "[x]" near the click
  //   (not "[-]") sends x and sets screenActionTaken, and without one a
  //   ">Formula: " prompt is the target. A click inside an input field moves
  //   the logger's cursor there with "[C"/"[D" pairs (not left of the prompt).
  static Result Click(const Input& in);

  // Whether the character right of the caret belongs to an occurrence of the
  // token in text (ignoring case).
  static bool ClickedOn(const QByteArray& text, int caret, const QByteArray& token);

  // Position mapping between the screen text (CR LF counts two) and the
  // widget's text (a line break counts one). A screen position between CR
  // and LF maps to the start of the break. Positions past the end map one to
  // one beyond it; negative positions give 0.
  static int WidgetPosFromScreen(const QByteArray& screen, int screenPos);
  static int ScreenPosFromWidget(const QByteArray& screen, int widgetPos);
};
