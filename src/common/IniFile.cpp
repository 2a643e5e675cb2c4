#include "common/IniFile.h"

#include "common/TextUtil.h"

#include <QFile>

ztIniFile::ztIniFile(const QString& path) : path_(path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return;
  exists_ = true;
  for (const QByteArray& l : ztText::SplitLines(f.readAll())) lines_.append(Parse(l));
}

ztIniFile::ztIniFile(const QString& path, const QByteArray& text) : path_(path) {
  for (const QByteArray& l : ztText::SplitLines(text)) lines_.append(Parse(l));
}

ztIniFile::Line ztIniFile::Parse(const QByteArray& raw) {
  Line line;
  line.raw = raw;
  QByteArray t = raw.trimmed();
  if (t.startsWith('[') && t.indexOf(']') > 0) {
    line.kind = 1;
    line.section = t.mid(1, t.indexOf(']') - 1).trimmed();
  } else if (!t.startsWith(';') && !t.startsWith('#')) {
    int eq = t.indexOf('=');
    if (eq > 0) {
      line.kind = 2;
      line.key = t.left(eq).trimmed();
    }
  }
  return line;
}

int ztIniFile::FindSection(const QByteArray& section) const {
  for (int i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == 1 && ztText::SameName(lines_[i].section, section)) return i;
  }
  return -1;
}

int ztIniFile::SectionEnd(int header) const {
  int i = header + 1;
  while (i < lines_.size() && lines_[i].kind != 1) ++i;
  return i;
}

int ztIniFile::FindKey(const QByteArray& section, const QByteArray& key) const {
  int h = FindSection(section);
  if (h < 0) return -1;
  int end = SectionEnd(h);
  for (int i = h + 1; i < end; ++i) {
    if (lines_[i].kind == 2 && ztText::SameName(lines_[i].key, key)) return i;
  }
  return -1;
}

static QByteArray ValueOf(const QByteArray& raw) {
  return raw.mid(raw.indexOf('=') + 1).trimmed();
}

QByteArray ztIniFile::ReadString(const QByteArray& section, const QByteArray& key, const QByteArray& def) const {
  int i = FindKey(section, key);
  return i < 0 ? def : ValueOf(lines_[i].raw);
}

int ztIniFile::ReadInteger(const QByteArray& section, const QByteArray& key, int def) const {
  int i = FindKey(section, key);
  if (i < 0) return def;
  return ztText::ToInt(ValueOf(lines_[i].raw), def);
}

bool ztIniFile::ValueExists(const QByteArray& section, const QByteArray& key) const {
  return FindKey(section, key) >= 0;
}

bool ztIniFile::SectionExists(const QByteArray& section) const { return FindSection(section) >= 0; }

QList<QByteArray> ztIniFile::ReadSection(const QByteArray& section) const {
  QList<QByteArray> keys;
  int h = FindSection(section);
  if (h < 0) return keys;
  for (int i = h + 1, end = SectionEnd(h); i < end; ++i) {
    if (lines_[i].kind == 2) keys.append(lines_[i].key);
  }
  return keys;
}

QList<QByteArray> ztIniFile::ReadSectionValues(const QByteArray& section) const {
  QList<QByteArray> out;
  int h = FindSection(section);
  if (h < 0) return out;
  for (int i = h + 1, end = SectionEnd(h); i < end; ++i) {
    if (lines_[i].kind == 2) out.append(lines_[i].key + '=' + ValueOf(lines_[i].raw));
  }
  return out;
}

static bool UsableName(const QByteArray& name) {
  if (name.trimmed().isEmpty() || name.trimmed() != name) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == '=' || c == '[' || c == ']') return false;
  }
  return true;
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
  QList<Line> next = lines_;
  Line line = Parse(key + '=' + value);
  int i = FindKey(section, key);
  if (i >= 0) {
    next[i] = line;
  } else {
    int h = FindSection(section);
    if (h < 0) {
      if (!next.isEmpty() && !next.last().raw.trimmed().isEmpty()) next.append(Parse(QByteArray()));
      next.append(Parse('[' + section + ']'));
      next.append(line);
    } else {
      // After the section's last key, before any blank lines that close it.
      int at = SectionEnd(h);
      while (at > h + 1 && next[at - 1].raw.trimmed().isEmpty()) --at;
      next.insert(at, line);
    }
  }
  return Commit(next);
}

bool ztIniFile::WriteInteger(const QByteArray& section, const QByteArray& key, int value) {
  return WriteString(section, key, QByteArray::number(value));
}

bool ztIniFile::DeleteKey(const QByteArray& section, const QByteArray& key) {
  int i = FindKey(section, key);
  if (i < 0) return true;
  QList<Line> next = lines_;
  next.removeAt(i);
  return Commit(next);
}

bool ztIniFile::EraseSection(const QByteArray& section) {
  int h = FindSection(section);
  if (h < 0) return true;
  QList<Line> next = lines_;
  next.erase(next.begin() + h, next.begin() + SectionEnd(h));
  return Commit(next);
}

QByteArray ztIniFile::Text() const {
  QByteArray out;
  for (const Line& l : lines_) out += l.raw + "\r\n";
  return out;
}

bool ztIniFile::Commit(const QList<Line>& lines) {
  if (batch_) {
    lines_ = lines;
    changed_ = true;
    return true;
  }
  QByteArray out;
  for (const Line& l : lines) out += l.raw + "\r\n";
  QString err;
  if (!ztText::WriteFileAtomic(path_, out, true, &err)) {
    error_ = err;
    return false;
  }
  lines_ = lines;
  exists_ = true;
  return true;
}

void ztIniFile::BeginBatch() {
  batch_ = true;
  changed_ = false;
}

bool ztIniFile::CommitBatch() {
  batch_ = false;
  if (!changed_) return true;
  changed_ = false;
  QList<Line> lines = lines_;
  return Commit(lines);
}
