// Connection files and the program settings file from arbitrary bytes.
#include "common/IniFile.h"
#include "common/SessionSettings.h"
#include "common/TextUtil.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  ztSessionSettings s(ztText::SplitLines(in));
  QByteArray text = s.FileText();
  for (const QByteArray& l : s.Lines()) {
    int eq = l.indexOf('=');
    if (eq > 0) {
      s.Value(l.left(eq));
      s.IntValue(l.left(eq), 0);
    }
  }
  s.CommaText();
  // What is written reads back to the same lines, less the secrets.
  ztSessionSettings back(ztText::SplitLines(text));
  if (back.FileText() != text) std::abort();

  ztIniFile ini(QString(), in);
  for (const QByteArray& l : ztText::SplitLines(in)) {
    QByteArray t = l.trimmed();
    if (t.startsWith('[') && t.indexOf(']') > 0) {
      QByteArray sec = t.mid(1, t.indexOf(']') - 1).trimmed();
      for (const QByteArray& k : ini.ReadSection(sec)) ini.ReadInteger(sec, k, 0);
      ini.ReadSectionValues(sec);
    }
  }
  ini.Text();
  ztText::FromWin1252(in);
  return 0;
}
