#include "session/ClickNavigator.h"

namespace {

// Up to count characters from start; a start before the text is taken as 0
// and the count is kept, as the clicked windows near the top of the screen
// need.
QByteArray Window(const QByteArray& text, int start, int count) {
  if (start < 0) start = 0;
  return text.mid(start, count);
}

struct KeyHint {
  const char* token;
  char letter;
};

}  // namespace

bool ztClickNavigator::ClickedOn(const QByteArray& text, int caret, const QByteArray& token) {
  const int n = int(token.size());
  if (n == 0) return false;
  for (int start = caret; start > caret - n && start >= 0; --start) {
    if (start + n > text.size()) continue;  // cut short: never matches
    if (text.mid(start, n).compare(token, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

ztClickNavigator::Result ztClickNavigator::Click(const Input& in) {
  Result r;
  r.screenActionTaken = in.screenActionTaken;
  const int c = in.caret;
  if (in.hasSelection || c < 3) return r;
  const QByteArray& memo = in.memo.isEmpty() ? in.screen : in.memo;

  if (in.screen.contains("Press any key")) {
    r.writes.append(QByteArray(1, '\r'));
  } else {
    static const KeyHint hints[] = {
        {"<Ctrl>A<Shift>M<Ctrl>D", 'M'}, {"<Ctrl>A<Shift>V<Ctrl>D", 'V'},
        {"<Ctrl>A<Shift>S<Ctrl>D", 'S'}, {"<Ctrl>A<Shift>P<Ctrl>D", 'P'},
        {"<Ctrl>A<Shift>R<Ctrl>D", 'R'},
    };
    bool matched = false;
    for (const KeyHint& h : hints) {
      if (ClickedOn(memo, c, h.token)) {
        r.writes.append(QByteArray("\x01") + h.letter + '\x04');
        matched = true;
        break;
      }
    }
    if (!matched) {
      if (ClickedOn(memo, c, "<Enter>")) {
        r.writes.append(QByteArray(1, '\r'));
      } else if (ClickedOn(memo, c, "<Esc>")) {
        r.writes.append(QByteArray(1, '\x1B'));
      } else if (ClickedOn(memo, c, "<Ctrl>Z")) {
        r.writes.append(QByteArray(1, '\x1A'));
      } else if (ClickedOn(memo, c, "Choose yes/no")) {
        if (ClickedOn(memo, c, "yes"))
          r.writes.append(QByteArray(1, 'y'));
        else if (ClickedOn(memo, c, "no"))
          r.writes.append(QByteArray(1, 'n'));
      } else {
        // An option shown as "x = ...": the key just before " =".
        QByteArray w = Window(memo, c - 4, 7);
        qsizetype eq = w.indexOf(" =");
        if (eq > 0) {
          r.writes.append(QByteArray(1, w[eq - 1]));
          return r;
        }
      }
    }
  }

  // Cursor placement in an input prompt; 0 is no target.
  int t = 0;
  if (r.screenActionTaken) {
    qsizetype p = in.screen.indexOf(": ");
    if (p >= 0) t = int(p + 2);
  } else {
    QByteArray w = Window(memo, c - 4, 8);
    qsizetype b = w.indexOf('[');
    if (b >= 0 && b + 3 < w.size()) {
      // A menu item "[x]" sends its key; "[-]" is a disabled item.
      if (w[b + 2] == ']' && w[b + 1] != '-') {
        r.screenActionTaken = true;
        r.writes.append(QByteArray(1, w[b + 1]));
      }
    } else {
      qsizetype p = in.screen.indexOf(">Formula: ");
      if (p >= 0) t = int(p + 10);
    }
  }

  if (t > 1 && c != in.cursorPos) {
    const int target = c < t ? t : c;
    const int d = target - in.cursorPos;
    const QByteArray step = d < 0 ? QByteArray("[D") : QByteArray("[C");
    // A click left of the prompt while the cursor already sits at its start moves nothing.
    if (d != 0) r.writes.append(step.repeated(d < 0 ? -d : d));
  }
  r.restoreCaret = true;
  return r;
}

int ztClickNavigator::WidgetPosFromScreen(const QByteArray& screen, int screenPos) {
  if (screenPos <= 0) return 0;
  const int n = int(screen.size());
  int w = 0, i = 0;
  while (i < screenPos && i < n) {
    if (screen[i] == '\r' && i + 1 < n && screen[i + 1] == '\n') {
      if (i + 1 >= screenPos) break;  // between CR and LF: start of the break
      i += 2;
    } else {
      ++i;
    }
    ++w;
  }
  if (screenPos > n) w += screenPos - n;
  return w;
}

int ztClickNavigator::ScreenPosFromWidget(const QByteArray& screen, int widgetPos) {
  if (widgetPos <= 0) return 0;
  const int n = int(screen.size());
  int w = 0, i = 0;
  while (w < widgetPos && i < n) {
    if (screen[i] == '\r' && i + 1 < n && screen[i + 1] == '\n')
      i += 2;
    else
      ++i;
    ++w;
  }
  return i + (widgetPos - w);
}
