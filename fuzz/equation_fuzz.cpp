// Equations from arbitrary bytes. The first byte chooses whether the rest is
// taken as it is or mapped onto the language's own characters (to get past
// the character check), and whether questions to the user are answered.
#include "tools/EquationLanguage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  QByteArray text(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  if (mode & 1) {
    static const char kAlphabet[] = "()()*+-./0123456789:;; EeXx.AGEabcdilmnopqrstuvxyz_?";
    for (char& c : text) c = kAlphabet[uchar(c) % (sizeof(kAlphabet) - 1)];
    text.replace('?', "(");
  }
  QList<ztEquationRow> rows(2);
  rows[0].code = "X";
  rows[0].columns.fill(2.5);
  rows[1].code = "age";
  ztEquationEvaluator eval;
  eval.SetRows(&rows);
  bool declined = false;
  eval.SetAsk([&](const QByteArray& ref, QByteArray& answer) {
    if (mode & 2) {
      declined = true;
      return false;
    }
    answer = ref.isEmpty() ? QByteArray("1") : ref;
    return true;
  });
  eval.SetClock([] { return 43200; });
  QByteArray work = text;
  double value = 0;
  const int err = eval.EvaluateExpression(work, value);
  // Every error lies within the text or just after it; only a declined
  // question gives a negative position.
  const qsizetype len = text.size();
  if (err > 0 && err > len + 1) std::abort();
  if (err < 0 && (!declined || -err > len)) std::abort();
  if (err == 0 && text.isEmpty() && value != 0) std::abort();
  return 0;
}
