#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

// A session's NAME=VALUE lines: what a connection file holds. Names match
// ignoring case; an empty value deletes; lines without "=" are kept as they are.
class ztSessionSettings {
 public:
  ztSessionSettings() = default;
  explicit ztSessionSettings(const QList<QByteArray>& lines) : lines_(lines) {}

  QByteArray Value(const QByteArray& name) const;
  // Whole decimal value, or def when missing or not a number.
  int IntValue(const QByteArray& name, int def) const;
  void SetValue(const QByteArray& name, const QByteArray& value);
  bool Has(const QByteArray& name) const { return !Value(name).isEmpty(); }

  const QList<QByteArray>& Lines() const { return lines_; }
  void SetLines(const QList<QByteArray>& lines) { lines_ = lines; }
  void Clear() { lines_.clear(); }
  bool IsEmpty() const { return lines_.isEmpty(); }

  // The list as one comma-separated text, for change detection.
  QByteArray CommaText() const;

  // Replaces the list with the lines of the file; false (and an empty list)
  // when it cannot be read, with the reason in *error when given. Anything
  // but a regular file of at most kMaxFileSize bytes is refused unread.
  bool Load(const QString& path, QString* error = nullptr);
  // Whether a connection file may be read at all (the checks of Load, done
  // without reading it); the reason in *error otherwise.
  static bool CheckFile(const QString& path, QString* error = nullptr);
  static constexpr qint64 kMaxFileSize = 1 << 20;
  // Writes every line but PSW, TOKEN and KEY, each ended by CR LF, through a
  // temporary file. On failure returns false with the reason in *error and
  // leaves the old file as it was.
  bool Save(const QString& path, QString* error, bool privateFile = false) const;
  QByteArray FileText() const;

  // Names that never reach a file.
  static bool IsSecretName(const QByteArray& name);

  bool operator==(const ztSessionSettings& o) const { return lines_ == o.lines_; }

 private:
  int Find(const QByteArray& name) const;
  QList<QByteArray> lines_;
};
