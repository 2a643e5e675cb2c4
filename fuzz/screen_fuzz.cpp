// The terminal screen and its recognisers from arbitrary received bytes.
#include "session/ClickNavigator.h"
#include "session/History.h"
#include "session/Screen.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ztScreen screen;
  screen.SetMode(data[0] & 3);
  ztScreenFlags flags;
  flags.serialPort = data[0] & 4;
  flags.passwordCaptured = data[0] & 8;
  QList<QByteArray> lines;
  for (size_t i = 1; i < size; ++i) {
    screen.Put(data[i], &lines);
    // The write position and line start never leave the text.
    if (screen.CursorPos() < 0 || screen.CursorPos() > screen.Text().size()) std::abort();
    if (screen.LineStart() < 0 || screen.LineStart() > screen.Text().size()) std::abort();
    if (i % 97 == 0) {
      ztRefreshScreen(screen, flags);
      if (screen.Text().size() > ztScreen::kMaxChars) std::abort();
    }
  }
  ztRefreshScreen(screen, flags);
  if (screen.Text().size() > ztScreen::kMaxChars) std::abort();
  const QByteArray& t = screen.Text();
  for (int i = 0; i <= t.size(); ++i) {
    int shown = ztClickNavigator::WidgetPosFromScreen(t, i);
    if (shown < 0 || shown > t.size()) std::abort();
  }
  // History entries read back from the capture text as the page shows them.
  for (const QByteArray& l : lines) {
    if (ztHistory::EntryLines(l).isEmpty()) std::abort();
  }
  return 0;
}
