/*
 * Edits a custom payload format in a two-tab dialog and turns it into data. The Properties tab
 * holds one line edit per template, one per parameter-state mark and three radio buttons for the
 * mode; Format and SetFormat convert between these widgets and a ztPayloadFormat as Windows-1252
 * text. BuildPayload runs the format over the viewer's log data, filling the Preview tab and, for
 * a real target, writing an export file. Format files are loaded and saved as .cpf, and the last
 * one is remembered under PROPERTIES/CPFFILE in the settings file, which the constructor reads to
 * restore it.
 */
#include "tools/CPFeditDlg.h"

#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/TextUtil.h"
#include "tools/DataForm.h"
#include "ui/UiHost.h"

#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The preview shows at most this much of a payload; exports write it all.
constexpr qsizetype kPreviewBytes = 1024 * 1024;
// An export is written in blocks of this size.
constexpr qsizetype kExportBlock = 64 * 1024;

// Both this table and kTypicalLines are indexed by the template number AddTemplateRow receives, so
// their order must follow ztPayloadFormat's template numbering.
const char* const kTemplateLabels[] = {
    "Payload prefix", "Header prefix", "Header item", "Header tail", "Records prefix",
    "Fields prefix",  "Field item",    "Fields tail", "Records tail", "Payload tail"};
// Indexed by mark number, from 0 to ztPayloadFormat::MarkCount - 1.
const char* const kMarkLabels[] = {"Good", "Alarm", "Invalid", "Timeout"};

// The tags each template typically holds, grouped as the help lines group
// them (station, date/time, parameter). The logger's identity goes to every
// template; a template named here with a tag is expanded with its value.
const char* const kTypicalLines[] = {
    "Typical substitution arguments: <CR>, <LF>, station and date/time arguments",
    "Typical substitution arguments: <CR>, <LF>, station and date/time arguments",
    "Typical substitution arguments: <TAB>, <CR>, <LF>, parameter and date/time arguments",
    "Typical substitution arguments: <CR>, <LF> and date/time arguments",
    "Typical substitution arguments: <CR>, <LF>, <msg> and date/time arguments",
    "Typical substitution arguments: <parcode>, <parname>, <parunit> and date/time arguments",
    "Typical substitution arguments: <parval>, <parstat> and date/time arguments",
    "Typical substitution arguments: <parcode>, <parname>, <parunit> and date/time arguments",
    "Typical substitution arguments: <CR>, <LF>, <msg> and date/time arguments",
    "Typical substitution arguments: <CR>, <LF>, station and date/time arguments"};

// Tag texts look like markup: every label shows them as they are.
QLabel* PlainLabel(const char* text) {
  auto* l = new QLabel(QString::fromLatin1(text));
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

// All edits are created before SetFormat runs at the end, since SetFormat and Format reach every
// template and mark edit through templates_ and marks_.
TCPFeditDlg::TCPFeditDlg(QWidget* owner, TDataForm* viewer) : QDialog(owner), viewer_(viewer) {
  auto* top = new QVBoxLayout(this);
  pages_ = new QTabWidget;
  pages_->setTabPosition(QTabWidget::South);
  top->addWidget(pages_);

  auto* props = new QWidget;
  auto* pl = new QVBoxLayout(props);
  auto* help = new QGroupBox(QStringLiteral(" Substitution arguments "));
  auto* hl = new QVBoxLayout(help);
  for (const char* line :
       {"Station name: <sysname>, Model: <model>, Serial number: <sn>, Firmware version: <fw>, <CR>, <LF>,",
        "Year: <yyyy> <yy>, Month: <mm> <m>, Day: <dd> <d>, Hours: <hh> <h>, Minutes: <nn> <n>, Seconds: <ss> <s>,",
        "Milli-seconds: <zzz>, Milli-seconds since 1-Jan-1970: <ts>, Diagnostic message: <msg>,",
        "Parameter name: <parname>, code: <parcode>, value: <parval>, unit: <parunit>, status: <parstat>"}) {
    hl->addWidget(PlainLabel(line));
  }
  pl->addWidget(help);

  auto* row = new QHBoxLayout;
  auto* states = new QGroupBox(QStringLiteral(" Parameter states "));
  auto* sl = new QFormLayout(states);
  // The edit limits each state's mark to 8 characters.
  for (int m = 0; m < ztPayloadFormat::MarkCount; ++m) {
    marks_[size_t(m)] = new QLineEdit;
    marks_[size_t(m)]->setMaxLength(8);
    sl->addRow(QString::fromLatin1(kMarkLabels[m]), marks_[size_t(m)]);
  }
  row->addWidget(states);
  auto* buttons = new QGridLayout;
  auto* load = new QPushButton(QStringLiteral("Load format from file"));
  auto* save = new QPushButton(QStringLiteral("Save format to file"));
  auto* clr = new QPushButton(QStringLiteral("Clear form"));
  auto* exp = new QPushButton(QStringLiteral("Save data to file"));
  // The three buttons give the format's mode: All records is 0, Single record 1, Single field 2
  // (see Format).
  allRB_ = new QRadioButton(QStringLiteral("All records"));
  singleRecRB_ = new QRadioButton(QStringLiteral("Single record"));
  singleFldRB_ = new QRadioButton(QStringLiteral("Single field"));
  allRB_->setChecked(true);
  buttons->addWidget(load, 0, 0);
  buttons->addWidget(save, 1, 0);
  buttons->addWidget(clr, 2, 0);
  buttons->addWidget(exp, 3, 0);
  buttons->addWidget(allRB_, 0, 1);
  buttons->addWidget(singleRecRB_, 1, 1);
  buttons->addWidget(singleFldRB_, 2, 1);
  row->addLayout(buttons);
  pl->addLayout(row);
  connect(load, &QPushButton::clicked, this, &TCPFeditDlg::LoadBtnClick);
  connect(save, &QPushButton::clicked, this, &TCPFeditDlg::SaveBtnClick);
  connect(clr, &QPushButton::clicked, this, &TCPFeditDlg::ClrBtnClick);
  connect(exp, &QPushButton::clicked, this, &TCPFeditDlg::ExportBtnClick);

  // The template edits nest as the payload they build.
  using F = ztPayloadFormat;
  auto box = [](const char* title) {
    auto* b = new QGroupBox(QString::fromLatin1(title));
    return std::pair{b, new QGridLayout(b)};
  };
  // note spans columns 1 and 2 of the next free row, under an edit and its hint; nest spans all
  // three columns.
  auto note = [](QGridLayout* grid, const char* text) {
    grid->addWidget(PlainLabel(text), grid->rowCount(), 1, 1, 2);
  };
  auto nest = [](QGridLayout* grid, QGroupBox* inner) { grid->addWidget(inner, grid->rowCount(), 0, 1, 3); };
  auto [payload, payloadGrid] = box("  Payload ");
  auto [header, headerGrid] = box(" Header ");
  auto [records, recordsGrid] = box(" Record(s), ");
  auto [fields, fieldsGrid] = box(" Field(s), each log parameter is repeated as one record field. ");
  // Each row goes below those already in its grid, so the order of these calls is the order on
  // screen: the header box lands between PayloadPrefix and the records box, and FieldsPrefix to
  // FieldsTail sit inside the records box.
  AddTemplateRow(payloadGrid, F::PayloadPrefix);
  AddTemplateRow(headerGrid, F::HeaderPrefix);
  AddTemplateRow(headerGrid, F::HeaderItem);
  note(headerGrid, "Each log parameter is repeated as one header item.");
  AddTemplateRow(headerGrid, F::HeaderTail);
  nest(payloadGrid, header);
  AddTemplateRow(recordsGrid, F::RecordsPrefix);
  AddTemplateRow(fieldsGrid, F::FieldsPrefix);
  AddTemplateRow(fieldsGrid, F::FieldItem);
  note(fieldsGrid, "Item will be skipped if there is no value for the concerned parameter in the concerned record.");
  AddTemplateRow(fieldsGrid, F::FieldsTail);
  nest(recordsGrid, fields);
  AddTemplateRow(recordsGrid, F::RecordsTail);
  nest(payloadGrid, records);
  AddTemplateRow(payloadGrid, F::PayloadTail);
  pl->addWidget(payload);
  pages_->addTab(props, QStringLiteral("Properties"));

  example_ = new QPlainTextEdit;
  example_->setReadOnly(true);
  example_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The dialog is at least about 600 wide and never narrower than the
  // Properties page needs. The floor sits on this page: a minimum set on the
  // dialog or the page control would override their layout's and cut the
  // lines on a small screen.
  example_->setMinimumWidth(600 - top->contentsMargins().left() - top->contentsMargins().right());
  pages_->addTab(example_, QStringLiteral("Preview"));
  // Switching tabs rebuilds the preview; see PageControlChanging.
  connect(pages_, &QTabWidget::currentChanged, this, &TCPFeditDlg::PageControlChanging);

  // The built-in example shows first; a remembered format file loaded below replaces it.
  SetFormat(ztPayloadFormat::Example());
  SetCaption(QStringLiteral("XML-example"));

  // The remembered format file and the working folder; errors are ignored.
  ztIniFile ini(ztPaths::SettingsFile());
  // Without a stored WORKINGPATH, the working folder defaults to the folder of the remembered
  // format file.
  formatFile_ = QString::fromLocal8Bit(ini.ReadString("PROPERTIES", "CPFFILE", ""));
  workingPath_ = QString::fromLocal8Bit(
      ini.ReadString("PROPERTIES", "WORKINGPATH", QFileInfo(formatFile_).path().toLocal8Bit()));
  // A remembered file that no longer loads leaves the example, unannounced.
  if (!formatFile_.isEmpty() && QFileInfo::exists(formatFile_)) LoadFormat(formatFile_);
}

// Fills the next free row of grid: the label in column 0, the edit in column 1 (the one that
// stretches) and the typical-tags hint in column 2. The edit and hint are kept at index t for
// Format, SetFormat and the red marking in BuildPayload.
void TCPFeditDlg::AddTemplateRow(QGridLayout* grid, int t) {
  const int row = grid->rowCount();
  auto* edit = new QLineEdit;
  edit->setMinimumWidth(240);
  templates_[size_t(t)] = edit;
  typical_[size_t(t)] = PlainLabel(kTypicalLines[t]);
  grid->addWidget(PlainLabel(kTemplateLabels[t]), row, 0);
  grid->addWidget(edit, row, 1);
  grid->addWidget(typical_[size_t(t)], row, 2);
  grid->setColumnStretch(1, 1);
}

void TCPFeditDlg::SetCaption(const QString& name) {
  formatName_ = name;
  setWindowTitle(QStringLiteral("Custom payload encoder: %1").arg(name));
}

// Reads the form back: the checked radio button gives mode 1 or 2, otherwise 0, and each template
// and mark text is converted to Windows-1252.
ztPayloadFormat TCPFeditDlg::Format() const {
  ztPayloadFormat f;
  f.name = formatName_;
  f.mode = singleRecRB_->isChecked() ? 1 : singleFldRB_->isChecked() ? 2 : 0;
  for (int t = 0; t < ztPayloadFormat::TemplateCount; ++t) {
    f.templates[size_t(t)] = ztText::ToWin1252(templates_[size_t(t)]->text());
  }
  for (int m = 0; m < ztPayloadFormat::MarkCount; ++m) f.marks[size_t(m)] = ztText::ToWin1252(marks_[size_t(m)]->text());
  return f;
}

// Any mode other than 1 or 2 checks All records.
void TCPFeditDlg::SetFormat(const ztPayloadFormat& f) {
  for (int t = 0; t < ztPayloadFormat::TemplateCount; ++t) {
    templates_[size_t(t)]->setText(ztText::FromWin1252(f.templates[size_t(t)]));
  }
  for (int m = 0; m < ztPayloadFormat::MarkCount; ++m) marks_[size_t(m)]->setText(ztText::FromWin1252(f.marks[size_t(m)]));
  (f.mode == 1 ? singleRecRB_ : f.mode == 2 ? singleFldRB_ : allRB_)->setChecked(true);
}

// Builds the payload from the form over the viewer's data, or over an empty ztLogData when there
// is no viewer. A target of "0" means preview only; any other text is a file path to export to.
// Returns false only when the builder fails, after marking the failing template red. A file that
// cannot be opened or written is reported, but the call still returns true.
bool TCPFeditDlg::BuildPayload(const QString& target) {
  // Clears the red left by an earlier failed build before this build marks its own.
  for (QLineEdit* e : templates_) e->setStyleSheet(QString());
  const ztPayloadFormat format = Format();
  // The build refreshes the viewer's last-value records.
  ztLogData noData;
  ztPayloadBuilder b(format, viewer_ ? viewer_->Data() : noData);
  // The export goes to a temporary file that replaces the target only once
  // it is complete: a format that breaks the budget or a failed write leaves
  // an existing file as it was. The target is touched only for a format that
  // fits. Own buffering, unbuffered below: every write's failure is seen.
  QSaveFile file;
  QByteArray pending;
  // A file is opened only when CompilePayloadFormat finds no failing template (failed < 0).
  bool writing = target != QLatin1String("0") && CompilePayloadFormat(format).failed < 0;
  if (writing) {
    file.setFileName(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
      ztUi().Error(this, QStringLiteral("Cannot write %1: %2").arg(target, file.errorString()));
      writing = false;
    }
  }
  bool writeFailed = false;
  // Writes the gathered bytes in one call. A short write sets writeFailed, and no later write is
  // tried after that.
  auto flush = [&] {
    if (!writeFailed && !pending.isEmpty()) writeFailed = file.write(pending) != pending.size();
    pending.clear();
  };
  QByteArray preview;
  const bool ok = b.Build([&](QByteArrayView piece) {
    // The preview keeps only the first kPreviewBytes. For example, with 900 KiB already kept, a
    // 300 KiB piece adds just its first 124 KiB.
    if (preview.size() < kPreviewBytes) preview += piece.first(std::min(piece.size(), kPreviewBytes - preview.size()));
    if (writing && !writeFailed) {
      pending += piece;
      if (pending.size() >= kExportBlock) flush();
    }
    // The return tells the builder whether to go on: an export continues until a write fails, and
    // a preview-only build continues until the preview is full.
    return writing ? !writeFailed : preview.size() < kPreviewBytes;
  });
  if (!ok) {
    const ztCompiledFormat& c = b.Compiled();
    // c.failed is the template whose expansion broke the size budget, and c.excess is the number
    // of characters it went over.
    templates_[size_t(c.failed)]->setStyleSheet(QStringLiteral("background-color: #FF0000;"));
    ztUi().Error(this, QStringLiteral("Max config size exceeded with %1 characters!").arg(c.excess));
    return false;
  }
  QByteArray text = ::PreviewText(preview);
  if (preview.size() >= kPreviewBytes) text += "\n(The preview shows the first megabyte.)";
  example_->setPlainText(ztText::FromWin1252(text));
  if (writing) {
    flush();
    // The error text is taken before cancelWriting, so a failed write is reported with its own
    // reason and not with the one commit gives after the cancel. cancelWriting makes commit fail
    // and leaves any existing target untouched.
    QString error = file.errorString();
    if (writeFailed) file.cancelWriting();
    if (!file.commit()) {
      if (!writeFailed) error = file.errorString();
      ztUi().Error(this, QStringLiteral("Cannot write %1: %2").arg(target, error));
    }
  }
  return true;
}

QString TCPFeditDlg::PreviewText() const { return example_->toPlainText(); }

// Starts from the form's current format with the name cleared, so the caption changes only if the
// file supplies a name. On failure the form and formatFile_ stay as they were.
bool TCPFeditDlg::LoadFormat(const QString& path, QString* error) {
  ztPayloadFormat f = Format();
  f.name.clear();
  if (!LoadFormatFile(path, f, error)) return false;
  SetFormat(f);
  if (!f.name.isEmpty()) SetCaption(f.name);
  formatFile_ = path;
  return true;
}

// Only CPFFILE is written; a failed write is reported, but the format stays loaded or saved.
void TCPFeditDlg::RememberFormatFile(const QString& name) {
  ztIniFile ini(ztPaths::SettingsFile());
  if (!ini.WriteString("PROPERTIES", "CPFFILE", name.toLocal8Bit()))
    ztUi().Error(this, QStringLiteral("The name of the format file could not be saved: %1").arg(ini.LastError()));
}

void TCPFeditDlg::LoadBtnClick() {
  // The file dialog opens at the current format file, or at the working folder when there is none.
  QString folder = formatFile_.isEmpty() ? workingPath_ : formatFile_;
  QString name = ztUi().OpenFileName(this, QStringLiteral("Select format file"), folder,
                                     QStringLiteral("Custom payload format files (*.cpf)"));
  if (name.isEmpty()) return;
  // Only a format that loaded is remembered: a file that failed would be
  // read again at every opening.
  QString error;
  if (!LoadFormat(name, &error)) {
    ztUi().Error(this, QStringLiteral("Cannot load the format file %1: %2").arg(name, error));
    return;
  }
  RememberFormatFile(name);
}

void TCPFeditDlg::SaveBtnClick() {
  // A format that does not fit the size budget is refused before a name is asked for; the build's
  // failure message and red marking explain why.
  if (!BuildPayload(QStringLiteral("0"))) return;
  QString name = ztUi().SaveFileName(this, QStringLiteral("Save format file as..."),
                                     formatFile_.isEmpty() ? workingPath_ : formatFile_,
                                     QStringLiteral("Custom payload format files (*.cpf)"), QStringLiteral("cpf"));
  if (name.isEmpty()) return;
  // The file's base name, such as Report.v2 from Report.v2.cpf, becomes the format name written
  // into the file and the dialog's caption.
  const QString base = QFileInfo(name).completeBaseName();
  QString error;
  if (!ztText::WriteFileAtomic(name, FormatFileText(Format(), base), false, &error)) {
    ztUi().Error(this, QStringLiteral("Cannot save %1: %2").arg(name, error));
    return;
  }
  SetCaption(base);
  formatFile_ = name;
  RememberFormatFile(name);
}

void TCPFeditDlg::ExportBtnClick() {
  QString name = ztUi().SaveFileName(
      this, QStringLiteral("Save data to file"), workingPath_,
      QStringLiteral("Text files (*.txt);;CSC files (*.csv);;JSON files (*.jsn);;XML files (*.xml)"),
      QStringLiteral("txt"));
  // A cancelled dialog gives an empty name, and nothing is built.
  if (!name.isEmpty()) BuildPayload(name);
}

// The mode and caption are left as they are.
void TCPFeditDlg::ClrBtnClick() {
  for (QLineEdit* e : templates_) e->clear();
  for (QLineEdit* e : marks_) e->clear();
}

void TCPFeditDlg::PageControlChanging(int index) {
  // Only going from Properties to Preview rebuilds. If that build fails, the Properties tab comes
  // back with the tab widget's signals blocked, so this handler does not run again and lastPage_
  // stays 0.
  if (lastPage_ == 0 && index == 1 && !BuildPayload(QStringLiteral("0"))) {
    QSignalBlocker block(pages_);
    pages_->setCurrentIndex(0);
    return;
  }
  lastPage_ = index;
}
