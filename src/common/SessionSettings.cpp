#include "common/SessionSettings.h"

#include "common/TextUtil.h"

#include <QFile>

int ztSessionSettings::Find(const QByteArray& name) const {
  for (int i = 0; i < lines_.size(); ++i) {
    const QByteArray& l = lines_[i];
    int eq = l.indexOf('=');
    if (eq >= 0 && ztText::SameName(l.left(eq), name)) return i;
  }
  return -1;
}

QByteArray ztSessionSettings::Value(const QByteArray& name) const {
  int i = Find(name);
  if (i < 0) return QByteArray();
  const QByteArray& l = lines_[i];
  return l.mid(l.indexOf('=') + 1);
}

int ztSessionSettings::IntValue(const QByteArray& name, int def) const {
  return ztText::ToInt(Value(name), def);
}

void ztSessionSettings::SetValue(const QByteArray& name, const QByteArray& value) {
  int i = Find(name);
  if (value.isEmpty()) {
    if (i >= 0) lines_.removeAt(i);
    return;
  }
  // A line break would split the setting into two lines of the file.
  QByteArray v = value;
  v.replace('\r', ' ').replace('\n', ' ');
  QByteArray line = name + '=' + v;
  if (i >= 0)
    lines_[i] = line;
  else
    lines_.append(line);
}

QByteArray ztSessionSettings::CommaText() const {
  QByteArray out;
  for (int i = 0; i < lines_.size(); ++i) {
    if (i) out += ',';
    const QByteArray& l = lines_[i];
    bool quote = l.isEmpty();
    for (char c : l) {
      if (uchar(c) <= ' ' || c == ',' || c == '"') quote = true;
    }
    if (quote) {
      QByteArray q = l;
      q.replace('"', "\"\"");
      out += '"' + q + '"';
    } else {
      out += l;
    }
  }
  return out;
}

bool ztSessionSettings::Load(const QString& path) {
  lines_.clear();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  lines_ = ztText::SplitLines(f.readAll());
  return true;
}

bool ztSessionSettings::IsSecretName(const QByteArray& name) {
  return ztText::SameName(name, "PSW") || ztText::SameName(name, "TOKEN") || ztText::SameName(name, "KEY");
}

QByteArray ztSessionSettings::FileText() const {
  QByteArray out;
  for (const QByteArray& l : lines_) {
    int eq = l.indexOf('=');
    if (eq >= 0 && IsSecretName(l.left(eq))) continue;
    out += l + "\r\n";
  }
  return out;
}

bool ztSessionSettings::Save(const QString& path, QString* error, bool privateFile) const {
  return ztText::WriteFileAtomic(path, FileText(), privateFile, error);
}
