#pragma once
#include "tools/PayloadFormat.h"

#include <QDialog>
#include <QString>

#include <array>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QTabWidget;
class TDataForm;

// "Custom payload encoder": edits a payload format, previews the payload
// built from a log data viewer's records, exports it and saves and loads the
// format as a ".cpf" file. The main window opens it modally for the active
// viewer (native and JSON logs, the kinds that fill the record rows); every
// build refreshes the viewer's last-value records.
class TCPFeditDlg : public QDialog {
  Q_OBJECT
 public:
  TCPFeditDlg(QWidget* owner, TDataForm* viewer);

  // Builds the payload: "0" previews only, any other name also writes the
  // payload to that file. False when a template breaks the budget.
  bool BuildPayload(const QString& target);
  // Loads a format file into the edits; false with the reason (nothing
  // changes) when it cannot be read or holds no format.
  bool LoadFormat(const QString& path, QString* error = nullptr);
  void LoadBtnClick();
  void SaveBtnClick();
  void ExportBtnClick();
  void ClrBtnClick();

  ztPayloadFormat Format() const;
  void SetFormat(const ztPayloadFormat& format);
  QLineEdit* TemplateEdit(int t) const { return templates_[size_t(t)]; }
  QLineEdit* MarkEdit(int m) const { return marks_[size_t(m)]; }
  // The line beside a template edit naming its typical tags.
  QLabel* TypicalLine(int t) const { return typical_[size_t(t)]; }
  QTabWidget* Pages() const { return pages_; }
  QString PreviewText() const;

 private:
  // Keeps name as the last format file in the program settings; says so when it cannot.
  void RememberFormatFile(const QString& name);
  void PageControlChanging(int index);
  void SetCaption(const QString& name);
  void AddTemplateRow(QGridLayout* grid, int t);

  TDataForm* viewer_;
  QTabWidget* pages_;
  QPlainTextEdit* example_;
  std::array<QLineEdit*, ztPayloadFormat::TemplateCount> templates_{};
  std::array<QLabel*, ztPayloadFormat::TemplateCount> typical_{};
  std::array<QLineEdit*, ztPayloadFormat::MarkCount> marks_{};
  QRadioButton* allRB_;
  QRadioButton* singleRecRB_;
  QRadioButton* singleFldRB_;
  QString formatName_;
  QString formatFile_;   // the format file last loaded or saved (CPFFILE)
  QString workingPath_;  // WORKINGPATH
  int lastPage_ = 0;
};
