#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

// The program settings file: classic INI text with case-insensitive section
// and key names. The file is read when the object is made and written whole
// (temporary file and rename, mode 0600) at each change, so a reader made
// later sees it. Lines the program does not understand are kept in place.
class ztIniFile {
 public:
  explicit ztIniFile(const QString& path);
  // Parses text as if read from path (nothing is read).
  ztIniFile(const QString& path, const QByteArray& text);

  const QString& Path() const { return path_; }
  bool Exists() const { return exists_; }

  QByteArray ReadString(const QByteArray& section, const QByteArray& key, const QByteArray& def) const;
  // A value that is not a whole decimal number gives def.
  int ReadInteger(const QByteArray& section, const QByteArray& key, int def) const;
  bool ValueExists(const QByteArray& section, const QByteArray& key) const;
  bool SectionExists(const QByteArray& section) const;
  // Key names of a section in file order.
  QList<QByteArray> ReadSection(const QByteArray& section) const;
  // "key=value" lines of a section in file order.
  QList<QByteArray> ReadSectionValues(const QByteArray& section) const;

  // Writers return false (and set LastError) when the value holds CR or LF,
  // a name is unusable, or the file cannot be written; the file is then unchanged.
  bool WriteString(const QByteArray& section, const QByteArray& key, const QByteArray& value);
  bool WriteInteger(const QByteArray& section, const QByteArray& key, int value);
  bool DeleteKey(const QByteArray& section, const QByteArray& key);
  bool EraseSection(const QByteArray& section);

  // Changes after BeginBatch stay in memory until CommitBatch writes them in
  // one go (or not at all: the file is then as before).
  void BeginBatch();
  bool CommitBatch();

  const QString& LastError() const { return error_; }

  // The whole text as it would be written.
  QByteArray Text() const;

 private:
  struct Line {
    QByteArray raw;      // as read or written, without line end
    QByteArray section;  // for a header: the section name
    QByteArray key;      // for a key line: the trimmed key
    int kind = 0;        // 0 other, 1 section header, 2 key line
  };
  int FindSection(const QByteArray& section) const;            // index of header, -1
  int FindKey(const QByteArray& section, const QByteArray& key) const;  // index of line, -1
  int SectionEnd(int header) const;
  bool Commit(const QList<Line>& lines);
  static Line Parse(const QByteArray& raw);

  QString path_;
  bool exists_ = false;
  QList<Line> lines_;
  QString error_;
  bool batch_ = false;
  bool changed_ = false;
};
