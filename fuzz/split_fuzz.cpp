// Field splitting, address splitting, key=value lists and hex numbers from
// arbitrary bytes. The first bytes choose delimiters and the quote text.
#include "common/TextSplit.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  QByteArray delims = in.left(4);
  QByteArray quote = in.mid(4, in.size() > 4 ? uchar(in[4]) % 4 : 0);
  QByteArray text = in.mid(8);

  QList<QByteArray> fields;
  int n = SplitFields(text, delims, quote, fields);
  if (n != fields.size()) std::abort();
  if (text.isEmpty() && n != 0) std::abort();
  if (!text.isEmpty() && n < 1) std::abort();
  // Without quoting, every byte but delimiters and trimmed blanks lands in a field.
  if (quote.isEmpty()) {
    qsizetype total = 0;
    for (const QByteArray& f : fields) total += f.size();
    if (total > text.size()) std::abort();
  }

  int port = 12345;
  SplitHostPort(text, port);
  QByteArray path;
  port = 21;
  SplitHostPathPort(text, path, port);

  for (char sep : {'&', ';', in.isEmpty() ? ',' : in[0]}) {
    ztSessionSettings s = ParseKeyValues(text, sep);
    for (const QByteArray& l : s.Lines()) {
      if (l.indexOf('=') < 0) std::abort();
    }
  }
  HexToInt(text);
  return 0;
}
