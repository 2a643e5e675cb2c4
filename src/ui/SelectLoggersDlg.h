#pragma once
#include <QByteArray>
#include <QDialog>
#include <QString>

class QPushButton;
class QTableWidget;
class QToolButton;
class ztMessageSink;

// Picks one logger from a station list section (TCP_STATIONS, FTP_STATIONS,
// MQTT_STATIONS or HTTP_STATIONS) and lets the operator edit the list on the
// way. The serial number (preset in, choice out) and the description are
// handed back only when Ok succeeds; the section is rewritten only then.
class TSelectLoggersDlg : public QDialog {
  Q_OBJECT
 public:
  // Columns of LoggerList: value n of a row is column n.
  enum { LoggerSNCol = 0, LoggerModelCol, LoggerEditionCol, LoggerNameCol, LoggerClassCol, LoggerRemarkCol,
         LoggerPathCol, ColumnCount };

  TSelectLoggersDlg(QWidget* owner, QString* description, const QByteArray& section, QString& serialNumber);

  void SetMessageSink(ztMessageSink* sink) { sink_ = sink; }

  void FormCreate();
  void OkBtnClick();
  void CancelBtnClick() {}
  void AddInputBtnClick();
  void DelInputBtnClick();
  void upBtnClick();
  void downBtnClick();
  void LoggerListChange();
  void LoggerListDblClick();

  QTableWidget* LoggerList;
  QToolButton* downBtn;
  QToolButton* upBtn;
  QPushButton* AddInputBtn;
  QPushButton* DelInputBtn;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;

 private:
  void AddRow(const QList<QByteArray>& values);
  // Puts the items of a row that exists.
  void FillRow(int row, const QList<QByteArray>& values);
  QString Cell(int row, int col) const;
  void SwapRows(int a, int b);
  QString CheckList();

  QString* description_;
  QByteArray section_;
  QString& serial_;
  ztMessageSink* sink_;
};
