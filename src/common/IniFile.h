#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

#include <QHash>

// The program settings file: classic INI text with case-insensitive section
// and key names. The file is read when the object is made and written whole
// (temporary file and rename, mode 0600) at each change, so a reader made
// later sees it. Lines the program does not understand are kept in place.
//
// Only a regular file of at most kMaxFileSize is read, without waiting on it;
// anything else reads as empty (every value its default), and then nothing is
// written over it: writers fail with the reason (ReadError).
class ztIniFile {
 public:
  static constexpr qint64 kMaxFileSize = 64LL * 1024 * 1024;

  explicit ztIniFile(const QString& path);
  // Parses text as if read from path (nothing is read).
  ztIniFile(const QString& path, const QByteArray& text);

  const QString& Path() const { return path_; }
  bool Exists() const { return exists_; }
  // Why an existing file was not read; empty when it was read or is missing.
  const QString& ReadError() const { return readError_; }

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
  // LastError of a file that cannot be written names the file and the reason.
  bool WriteString(const QByteArray& section, const QByteArray& key, const QByteArray& value);
  bool WriteInteger(const QByteArray& section, const QByteArray& key, int value);
  bool DeleteKey(const QByteArray& section, const QByteArray& key);
  bool EraseSection(const QByteArray& section);
  // The section holds these keys (distinct, ignoring case) with their values
  // and nothing else, in this order, in its place (a new section goes last);
  // without keys it is erased. One change, checked whole before it is made:
  // a long list costs one pass instead of a lookup per key.
  bool ReplaceSection(const QByteArray& section, const QList<QByteArray>& keys, const QList<QByteArray>& values);

  // Changes after BeginBatch stay in memory until CommitBatch writes them in
  // one go (or not at all: the file is then as before). Every save of more
  // than one key goes this way, so a killed program leaves all or nothing.
  // CommitBatch fails when the file cannot be written or was not read.
  void BeginBatch();
  bool CommitBatch();
  // Drops the changes made since BeginBatch.
  void CancelBatch();
  bool InBatch() const { return batch_; }

  const QString& LastError() const { return error_; }

  // The whole text as it would be written.
  QByteArray Text() const;

 private:
  struct Line {
    QByteArray raw;  // as read or written, without line end
    QByteArray key;  // for a key line: the trimmed key
    bool isKey = false;
  };
  // A header and the lines up to the next one; the first has no header and
  // holds what comes before any.
  struct Section {
    QByteArray name;      // trimmed, as written
    QByteArray header;    // the header line as read
    QList<Line> lines;
    mutable QHash<QByteArray, qsizetype> keys;  // folded key -> first line; built when needed
    mutable bool keysBuilt = false;
  };
  void Parse(const QByteArray& text);
  static QByteArray Fold(const QByteArray& name) { return name.toLower(); }
  static Line MakeLine(const QByteArray& raw);
  qsizetype FindSection(const QByteArray& section) const;  // index, -1
  qsizetype FindKey(const Section& s, const QByteArray& key) const;  // line, -1
  void IndexSections();
  qsizetype AppendSection(const QByteArray& section);
  bool CanWrite();
  // Applies change in memory and writes the file (at once, or at CommitBatch);
  // a failed write outside a batch restores what was in memory.
  template <class F>
  bool Change(F change);
  bool WriteOut();

  QString path_;
  bool exists_ = false;
  QString readError_;
  QList<Section> sections_;
  QHash<QByteArray, qsizetype> sectionIndex_;  // folded name -> first section
  QList<Section> batchStart_;  // as at BeginBatch
  QString error_;
  bool batch_ = false;
  bool changed_ = false;
  bool refused_ = false;  // a change in this batch met a file that was not read
};
