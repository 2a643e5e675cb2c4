/*
 * Keeps an INI file in memory as a list of sections, each holding its raw lines, so that text the
 * code does not parse is written back unchanged. Readers find a section through sectionIndex_ and
 * a key through a per-section cache that is built on first use. Every writer first checks its
 * names and values, then runs its edit through Change. Change writes the whole text at once, or
 * leaves it for CommitBatch inside a batch, and it restores the memory copy when a direct write
 * fails. Whenever lines are removed or sections shift, the indexes are rebuilt, because they hold
 * positions.
 */
#include "common/IniFile.h"

#include "common/TextUtil.h"

ztIniFile::ztIniFile(const QString& path) : path_(path) {
  QByteArray text;
  QString why;
  // A nonzero result counts as the file existing, and a negative one as existing but unread. In
  // both of those cases the text stays empty, so every value reads as its default.
  const int r = ztText::ReadRegularFile(path, kMaxFileSize, &text, &why);
  exists_ = r != 0;
  if (r < 0) readError_ = why;
  Parse(text);
}

ztIniFile::ztIniFile(const QString& path, const QByteArray& text) : path_(path) { Parse(text); }

ztIniFile::Line ztIniFile::MakeLine(const QByteArray& raw) {
  Line line;
  line.raw = raw;
  const QByteArray t = raw.trimmed();
  // Lines starting with ';' or '#' are comments, and they never become keys.
  if (!t.startsWith(';') && !t.startsWith('#')) {
    const qsizetype eq = t.indexOf('=');
    // The '=' must have at least one character before it, so "=x" is kept only as an unknown line.
    // The key comes from the trimmed line, so "  a = b" gives the key "a".
    if (eq > 0) {
      line.isKey = true;
      line.key = t.left(eq).trimmed();
    }
  }
  return line;
}

void ztIniFile::Parse(const QByteArray& text) {
  sections_.clear();
  // Section 0 has no header and holds everything before the first header, so even empty text
  // leaves one section to append to.
  sections_.append(Section());
  for (const QByteArray& raw : ztText::SplitLines(text)) {
    const QByteArray t = raw.trimmed();
    const qsizetype close = t.indexOf(']');
    // "[a]b" is a header named "a"; the trailing text survives only in the raw header. "[]" is a
    // section with an empty name.
    if (t.startsWith('[') && close > 0) {
      Section s;
      s.name = t.mid(1, close - 1).trimmed();
      s.header = raw;
      sections_.append(s);
    } else {
      sections_.last().lines.append(MakeLine(raw));
    }
  }
  IndexSections();
}

void ztIniFile::IndexSections() {
  sectionIndex_.clear();
  // The first of equal names wins.
  for (qsizetype i = sections_.size() - 1; i >= 1; --i) sectionIndex_[Fold(sections_[i].name)] = i;
}

qsizetype ztIniFile::FindSection(const QByteArray& section) const {
  const qsizetype i = sectionIndex_.value(Fold(section), -1);
  // The hit is confirmed with ztText::SameName, so a folded match that SameName does not accept
  // counts as missing.
  return i >= 0 && ztText::SameName(sections_[i].name, section) ? i : -1;
}

qsizetype ztIniFile::FindKey(const Section& s, const QByteArray& key) const {
  // The cache is mutable so that const readers can build it; any edit that moves lines clears
  // keysBuilt instead of patching it.
  if (!s.keysBuilt) {
    s.keys.clear();
    // The first of equal keys wins.
    for (qsizetype i = s.lines.size() - 1; i >= 0; --i) {
      if (s.lines[i].isKey) s.keys[Fold(s.lines[i].key)] = i;
    }
    s.keysBuilt = true;
  }
  const qsizetype i = s.keys.value(Fold(key), -1);
  return i >= 0 && ztText::SameName(s.lines[i].key, key) ? i : -1;
}

// The value is everything after the first '=', trimmed, so "a = b=c" gives "b=c".
static QByteArray ValueOf(const QByteArray& raw) { return raw.mid(raw.indexOf('=') + 1).trimmed(); }

QByteArray ztIniFile::ReadString(const QByteArray& section, const QByteArray& key, const QByteArray& def) const {
  const qsizetype si = FindSection(section);
  const qsizetype i = si < 0 ? -1 : FindKey(sections_[si], key);
  return i < 0 ? def : ValueOf(sections_[si].lines[i].raw);
}

int ztIniFile::ReadInteger(const QByteArray& section, const QByteArray& key, int def) const {
  // A missing key gives def here without going through ToInt.
  if (!ValueExists(section, key)) return def;
  return ztText::ToInt(ReadString(section, key, QByteArray()), def);
}

bool ztIniFile::ValueExists(const QByteArray& section, const QByteArray& key) const {
  const qsizetype si = FindSection(section);
  return si >= 0 && FindKey(sections_[si], key) >= 0;
}

bool ztIniFile::SectionExists(const QByteArray& section) const { return FindSection(section) >= 0; }

QList<QByteArray> ztIniFile::ReadSection(const QByteArray& section) const {
  QList<QByteArray> keys;
  const qsizetype si = FindSection(section);
  if (si < 0) return keys;
  for (const Line& l : sections_[si].lines) {
    // Every key line is listed, so duplicates all appear, while ReadString returns only the first.
    if (l.isKey) keys.append(l.key);
  }
  return keys;
}

QList<QByteArray> ztIniFile::ReadSectionValues(const QByteArray& section) const {
  QList<QByteArray> out;
  const qsizetype si = FindSection(section);
  if (si < 0) return out;
  for (const Line& l : sections_[si].lines) {
    if (l.isKey) out.append(l.key + '=' + ValueOf(l.raw));
  }
  return out;
}

static bool UsableName(const QByteArray& name) {
  // Stored names are trimmed by Parse, so a name with surrounding blanks could never be found
  // again. Also, '=' would split a key, and brackets or line breaks would read back as a header.
  if (name.trimmed().isEmpty() || name.trimmed() != name) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == '=' || c == '[' || c == ']') return false;
  }
  return true;
}

bool ztIniFile::CanWrite() {
  if (readError_.isEmpty()) return true;
  // Whatever it holds was not read, so writing would lose it.
  error_ = QStringLiteral("The settings file \"%1\" was not read (%2), so nothing is written over it")
               .arg(path_, readError_);
  return false;
}

template <class F>
bool ztIniFile::Change(F change) {
  // The checks come before the edit, so a refused change leaves memory untouched as well as the
  // file.
  if (!CanWrite()) {
    // The commit must fail too: callers of a batch look at its result only.
    if (batch_) refused_ = true;
    return false;
  }
  if (batch_) {
    change();
    changed_ = true;
    return true;
  }
  // The snapshot includes each section's key cache, so restoring it also brings back caches that
  // match the old lines.
  const QList<Section> sections = sections_;
  const QHash<QByteArray, qsizetype> index = sectionIndex_;
  change();
  if (WriteOut()) return true;
  sections_ = sections;
  sectionIndex_ = index;
  return false;
}

bool ztIniFile::WriteString(const QByteArray& section, const QByteArray& key, const QByteArray& value) {
  if (!UsableName(section) || !UsableName(key) || key.startsWith(';') || key.startsWith('#')) {
    error_ = QStringLiteral("Invalid settings name");
    return false;
  }
  if (value.contains('\r') || value.contains('\n')) {
    error_ = QStringLiteral("A setting cannot hold a line break");
    return false;
  }
  // This runs only once both checks above have passed, so a bad name never reaches memory.
  return Change([&] {
    const Line line = MakeLine(key + '=' + value);
    const qsizetype si = FindSection(section);
    if (si < 0) {
      sections_[AppendSection(section)].lines.append(line);
      return;
    }
    Section& s = sections_[si];
    const qsizetype i = FindKey(s, key);
    if (i >= 0) {
      // Only the first of duplicate keys is replaced; any later ones stay as they are.
      s.lines[i] = line;
      return;
    }
    // After the section's last key, before any blank lines that close it.
    qsizetype at = s.lines.size();
    while (at > 0 && s.lines[at - 1].raw.trimmed().isEmpty()) --at;
    s.lines.insert(at, line);
    // The cache is valid here because FindKey just built it, and the insertion moves only the
    // blank lines after "at", which are not keys. For example, in [a=1, "", ""] at is 1, so the
    // new line takes index 1 and the blanks move to 2 and 3.
    s.keys.insert(Fold(key), at);  // only blank lines moved
  });
}

// A new empty section at the end, a blank line before it; its index.
qsizetype ztIniFile::AppendSection(const QByteArray& section) {
  Section& last = sections_.last();
  // A section without lines ends at its header. Section 0 has an empty header, so an empty file
  // gets no blank line before its first section.
  const QByteArray& end = !last.lines.isEmpty() ? last.lines.last().raw : last.header;
  if (!end.trimmed().isEmpty()) last.lines.append(MakeLine(QByteArray()));
  Section s;
  s.name = section;
  s.header = '[' + section + ']';
  sections_.append(s);
  sectionIndex_.insert(Fold(section), sections_.size() - 1);
  return sections_.size() - 1;
}

bool ztIniFile::WriteInteger(const QByteArray& section, const QByteArray& key, int value) {
  return WriteString(section, key, QByteArray::number(value));
}

bool ztIniFile::DeleteKey(const QByteArray& section, const QByteArray& key) {
  const qsizetype si = FindSection(section);
  const qsizetype i = si < 0 ? -1 : FindKey(sections_[si], key);
  // A key that is already missing counts as deleted, and nothing is written.
  if (i < 0) return true;
  return Change([&] {
    Section& s = sections_[si];
    // Only the first matching line goes, so a later duplicate with the same name becomes the one
    // that is found.
    s.lines.removeAt(i);
    s.keysBuilt = false;
  });
}

bool ztIniFile::EraseSection(const QByteArray& section) {
  const qsizetype si = FindSection(section);
  if (si < 0) return true;
  return Change([&] {
    // Only the first of duplicate sections is removed; the reindex then makes the next one found.
    sections_.removeAt(si);
    IndexSections();
  });
}

bool ztIniFile::ReplaceSection(const QByteArray& section, const QList<QByteArray>& keys,
                               const QList<QByteArray>& values) {
  if (keys.isEmpty()) return EraseSection(section);
  // Every name and value is checked before Change, so a bad entry anywhere leaves the section as
  // it was.
  bool usable = UsableName(section) && keys.size() == values.size();
  for (qsizetype i = 0; usable && i < keys.size(); ++i)
    usable = UsableName(keys[i]) && !keys[i].startsWith(';') && !keys[i].startsWith('#');
  if (!usable) {
    error_ = QStringLiteral("Invalid settings name");
    return false;
  }
  for (const QByteArray& v : values) {
    if (v.contains('\r') || v.contains('\n')) {
      error_ = QStringLiteral("A setting cannot hold a line break");
      return false;
    }
  }
  return Change([&] {
    qsizetype si = FindSection(section);
    if (si < 0) si = AppendSection(section);
    Section& s = sections_[si];
    QList<Line> lines;
    lines.reserve(keys.size() + 1);
    for (qsizetype i = 0; i < keys.size(); ++i) lines.append(MakeLine(keys[i] + '=' + values[i]));
    // The blank lines that close the section stay.
    qsizetype blank = s.lines.size();
    while (blank > 0 && s.lines[blank - 1].raw.trimmed().isEmpty()) --blank;
    // Comments and unknown lines inside the section are dropped, and only its closing blank lines
    // are kept.
    for (qsizetype i = blank; i < s.lines.size(); ++i) lines.append(s.lines[i]);
    s.lines = std::move(lines);
    s.keysBuilt = false;
  });
}

QByteArray ztIniFile::Text() const {
  qsizetype size = 0;
  for (const Section& s : sections_) {
    // This is an upper bound, since section 0's empty header is counted but never written.
    size += s.header.size() + 2;
    for (const Line& l : s.lines) size += l.raw.size() + 2;
  }
  QByteArray out;
  out.reserve(size);
  for (qsizetype i = 0; i < sections_.size(); ++i) {
    // The header of section 0 is never written, and every line ends in CRLF.
    if (i > 0) out += sections_[i].header + "\r\n";
    for (const Line& l : sections_[i].lines) out += l.raw + "\r\n";
  }
  return out;
}

bool ztIniFile::WriteOut() {
  QString err;
  if (!ztText::WriteFileAtomic(path_, Text(), true, &err)) {
    // Named here, so that every caller's message says which file it was.
    error_ = QStringLiteral("Cannot write the settings file \"%1\": %2").arg(path_, err);
    return false;
  }
  exists_ = true;
  return true;
}

void ztIniFile::BeginBatch() {
  batch_ = true;
  changed_ = false;
  refused_ = false;
  // The snapshot is taken so that CancelBatch can bring it back; the file itself is untouched
  // until CommitBatch.
  batchStart_ = sections_;
}

void ztIniFile::CancelBatch() {
  if (!batch_) return;
  batch_ = false;
  changed_ = false;
  refused_ = false;
  sections_ = batchStart_;
  batchStart_.clear();
  IndexSections();
}

bool ztIniFile::CommitBatch() {
  batch_ = false;
  batchStart_.clear();
  if (refused_) {
    refused_ = false;
    changed_ = false;
    // Later calls may have overwritten error_, so the refusal's own message is set again.
    CanWrite();  // its reason again, whatever came after
    return false;
  }
  // A batch with no accepted change writes nothing and succeeds.
  if (!changed_) return true;
  changed_ = false;
  return WriteOut();
}
