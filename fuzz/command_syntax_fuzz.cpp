// Command texts, and clicks on screens, from arbitrary bytes.
#include "session/ClickNavigator.h"
#include "session/CommandSyntax.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));

  QByteArray bytes = ztCommandSyntax::ToBytes(in);
  // Every "<hh>" shrinks four characters to one; nothing grows.
  if (bytes.size() > in.size()) std::abort();
  if (in.isEmpty() != bytes.isEmpty()) std::abort();
  if (!in.contains('<') && bytes != in) std::abort();

  // The first four bytes place the click and the logger's cursor.
  if (size < 4) return 0;
  const QByteArray screen = in.mid(4);
  const int n = int(screen.size());
  ztClickNavigator::Input click;
  click.screen = screen;
  click.caret = n ? data[0] % (n + 1) : 0;
  click.cursorPos = n ? data[1] % (n + 1) : 0;
  click.screenActionTaken = data[2] & 1;
  click.hasSelection = data[2] & 2;
  if (data[2] & 4) click.memo = screen.left(data[3]);
  ztClickNavigator::Result r = ztClickNavigator::Click(click);
  for (const QByteArray& w : r.writes) {
    // A cursor move never goes further than the screen is long.
    if (w.isEmpty() || w.size() > 2 * (n + 1)) std::abort();
  }
  if (click.hasSelection && !r.writes.isEmpty()) std::abort();

  for (int i = 0; i <= n; ++i) {
    int w = ztClickNavigator::WidgetPosFromScreen(screen, i);
    if (w < 0 || w > i) std::abort();
    int back = ztClickNavigator::ScreenPosFromWidget(screen, w);
    if (back > i || ztClickNavigator::WidgetPosFromScreen(screen, back) != w) std::abort();
  }
  return 0;
}
