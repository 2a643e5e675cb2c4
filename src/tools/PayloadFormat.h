#pragma once
#include "tools/LogData.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <ctime>
#include <functional>
#include <vector>

// A custom payload format: ten templates that nest as the payload they build,
// four marks for the states of logged values and a mode. Plain data and the
// logic that turns a log's record rows into payloads; the dialog edits it.
struct ztPayloadFormat {
  enum Template { PayloadPrefix, HeaderPrefix, HeaderItem, HeaderTail, RecordsPrefix, FieldsPrefix, FieldItem,
                  FieldsTail, RecordsTail, PayloadTail, TemplateCount };
  enum Mark { Good, Alarm, Invalid, Timeout, MarkCount };
  enum Mode { AllRecords = 0, SingleRecord = 1, SingleField = 2 };

  QString name = QStringLiteral("XML-example");
  int mode = AllRecords;
  std::array<QByteArray, TemplateCount> templates;
  std::array<QByteArray, MarkCount> marks;

  // The XML example the encoder starts with.
  static ztPayloadFormat Example();
  // Keys in the format file, in file order.
  static const char* TemplateKey(int t);
  static const char* MarkKey(int m);
};

// Bytes for the marks and the compiled templates together.
constexpr int kPayloadBudget = 241;

// A double quote and a backslash get a backslash; other bytes stay.
QByteArray EscapeJsonText(const QByteArray& text);

// The ".cpf" text: 20 lines ended by CR LF. name: the file's name without
// folder and extension.
QByteArray FormatFileText(const ztPayloadFormat& format, const QString& name);
// A format file is about 20 short lines; anything larger is no format file.
constexpr qint64 kMaxFormatFileBytes = 1024 * 1024;
// Reads a ".cpf" file into format: keys present replace, absent keys keep
// their value; a file without "cdf" changes nothing. False with the reason
// in *error when the file cannot be read (anything but a regular file of at
// most kMaxFormatFileBytes is refused unread) or holds no "cdf".
bool LoadFormatFile(const QString& path, ztPayloadFormat& format, QString* error = nullptr);

// The compiled templates, or which template broke the budget and by how much.
struct ztCompiledFormat {
  std::array<QByteArray, ztPayloadFormat::TemplateCount> compiled;
  int failed = -1;  // template index, -1 when all fit
  int excess = 0;   // bytes over the budget of the failing template
  int used = 0;     // bytes used (marks and compiled templates)
};
ztCompiledFormat CompilePayloadFormat(const ztPayloadFormat& format);

// The value proper (before the first "*") and the state of a logged value
// text: "*A" alarm (1), "*T" timeout (2), "*I" invalid (3), else good (0).
QByteArray SplitValueState(const QByteArray& text, const ztPayloadFormat& format, QByteArray* stateText,
                           int* state);

// Builds the payloads of a log's record rows in the format's mode and hands
// them to sink in pieces as they grow (a file export never holds the whole
// payload); sink returns false to stop (a capped preview). now gives the
// payload times (local, broken down); tests pin it. False when a template
// breaks the budget (nothing is built then). Texts from the log (values,
// names, units, messages, identity) go in verbatim, never escaped for the
// export's format: the payload is what the templates say, byte for byte.
// Every build first refreshes the data's last-value records, also one that
// then fails the budget. The log data must outlive the builder; the format
// is copied.
class ztPayloadBuilder {
 public:
  ztPayloadBuilder(const ztPayloadFormat& format, ztLogData& data);
  std::function<std::tm()> now;
  bool Build(const std::function<bool(QByteArrayView)>& sink);
  const ztCompiledFormat& Compiled() const { return compiled_; }
  // The data's records: after Build, the youngest value of each parameter.
  const std::vector<ztLastValue>& LastValues() const { return data_.LastValues; }

 private:
  void RefreshLastValues();

  const ztPayloadFormat format_;  // a copy: callers often pass a temporary
  ztLogData& data_;
  ztCompiledFormat compiled_;
};

// The payload as the preview shows it: CR, LF and CR LF each one line break (LF).
QByteArray PreviewText(const QByteArray& payload);
