// The JSON path reader on arbitrary bytes: a path (up to the first NUL) and a
// document after it. Spans stay inside the document, values stay terminated,
// and the one-pass walk and multi-key search agree with the single searches.
#include "tools/JsonPathReader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  qsizetype nul = in.indexOf('\0');
  QByteArray path = nul >= 0 ? in.left(nul) : QByteArray("a/b[1]");
  QByteArray doc = nul >= 0 ? in.mid(nul + 1) : in;
  ztJsonStream s(doc);
  const uint64_t n = s.Size();

  uint64_t vs = 0;
  uint64_t vl = JsonFindPath(&s, 0, n, path.constData(), &vs);
  if (vl && vs + vl > n) std::abort();
  char buf[64];
  std::memset(buf, 'X', sizeof buf);
  JsonReadValue(&s, vs, vl, buf, sizeof buf);
  if (std::memchr(buf, 0, sizeof buf) == nullptr) std::abort();
  int iv;
  JsonGetInt(&s, 0, n, path.constData(), &iv);
  JsonGetString(&s, 0, n + 3, path.constData(), buf, sizeof buf);

  ztJsonItemWalker w(&s, 0, n);
  uint64_t is, il, idx = 0;
  for (; w.Next(&is, &il) && idx < 64; ++idx) {
    uint64_t fs;
    if (JsonFindItem(&s, 0, n, idx, &fs) != il || fs != is) std::abort();
  }

  const std::vector<QByteArray> keys{path, "a", "code", "$ts"};
  std::vector<ztJsonKeyHit> hits;
  JsonFindKeys(&s, 0, n, keys, hits);
  for (size_t k = 0; k < keys.size(); ++k) {
    uint64_t ks;
    uint64_t kl = JsonFindKey(&s, 0, n, keys[k].constData(), uint64_t(keys[k].size()), &ks);
    if (kl != hits[k].length || (kl && ks != hits[k].start)) std::abort();
  }
  return 0;
}
