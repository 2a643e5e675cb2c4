#pragma once
#include "tools/EquationLanguage.h"

#include <QByteArray>
#include <QDialog>
#include <QList>

#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class ztSessionSettings;

// The modal "Equation Evaluator": one equation, 16 parameter rows it may
// refer to, and "=" to evaluate. The equation and the rows are kept in the
// session's settings (when a session is given) and in section
// EQUATION_EVALUATOR of the program settings file.
class TEquationForm : public QDialog {
  Q_OBJECT
 public:
  // Columns of ParList.
  enum { CodeCol = 0, ValCol, AgeCol, MinCol, LoLoCol, LoCol, HiCol, HiHiCol, MaxCol, HysCol, ColumnCount };
  static constexpr int kRows = 16;
  static constexpr const char* kSection = "EQUATION_EVALUATOR";
  static constexpr const char* kDefaultEquation = ":PAR01*:PAR02";

  // settings: the active session's settings, or nullptr without a session;
  // setModified marks that session modified. Loads at once (FormCreate).
  TEquationForm(QWidget* owner, ztSessionSettings* settings, std::function<void()> setModified);

  // Opens the window modally and frees it when it closes.
  static void Execute(QWidget* owner, ztSessionSettings* settings, std::function<void()> setModified);

  void FormCreate();
  void Button1Click();
  void ParListEdited(QTreeWidgetItem* item, int column);
  void EquationEditChange();
  void AgeTimerTimer();

  // The rows as the evaluator reads them, in row order.
  const QList<ztEquationRow>& Rows() const { return rows_; }
  // The 1-based number a row got when it was loaded.
  static int RowNumber(const QTreeWidgetItem* item);

  QTreeWidget* ParList;
  QLineEdit* EquationEdit;
  QPushButton* Button1;
  QLineEdit* ResultEdit;
  QLineEdit* ErrorEdit;
  QLabel* ErrorLab;
  QPlainTextEdit* HintsMemo;
  QTimer* AgeTimer;

 private:
  void ShowRow(int index);
  void SizeColumns(bool growOnly);
  QString CellText(int index, int column) const;
  bool Ask(const QByteArray& reference, QByteArray& answer);
  // Writes a key of the program settings; a failure is told (what names the input).
  void Store(const QByteArray& key, const QByteArray& value, const QString& what);

  ztSessionSettings* settings_;
  std::function<void()> setModified_;
  QList<ztEquationRow> rows_;  // what the cells show, always valid numbers
  bool filling_ = false;       // cells or the equation are being set by the program
  bool storeFailed_ = false;   // the last write of the settings failed and was told
};
