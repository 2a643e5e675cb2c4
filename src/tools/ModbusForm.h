#pragma once
#include "common/SessionSettings.h"
#include "drivers/Driver.h"
#include "tools/ModbusTags.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>

class ModBusClass;
class QCheckBox;
class QCloseEvent;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;
class QToolButton;

// What the Modbus terminal uses of the active session. The callbacks are
// asked each time, so the window follows the session while it is open.
struct ztModbusSession {
  ztSessionSettings* settings = nullptr;    // holds the TOOLS_MBT_* keys; required
  std::function<ztDriver*()> driver;        // the session's driver; nullptr when there is none
  std::function<bool()> linked;             // the session's link is up
  std::function<int()> transferKind;        // 0 when no transfer or redirection runs
  std::function<void()> markModified;       // sets the session's modified flag
  // true before an exchange, false after it: the session's data pump must not
  // read the driver meanwhile, or it takes the slave's answers.
  std::function<void(bool)> pausePump;
};

// Opens the Modbus terminal on the session, modally (through ztUi().Exec),
// and frees it when it closes. Returns the dialog's result.
int ztOpenModbusTerminal(QWidget* parent, const ztModbusSession& session);

// The "Modbus terminal" window: a tag list kept in the session settings, one
// button that reads every tag and a confirmed write of an edited holding
// register value. Exchanges block only in short slices: the window stays
// live, shows which tag it is at and can be cancelled.
class TModbusForm : public QDialog {
  Q_OBJECT
 public:
  enum { TagNameCol = 0, TagRegTypeCol, TagRegisterCol, TagDataTypeCol, TagValCol, TagUnitCol, ColumnCount };

  TModbusForm(QWidget* owner, const ztModbusSession& session);
  ~TModbusForm() override;

  void FormCreate();
  void TagListChange();
  void AddInputBtnClick();
  void DelInputBtnClick();
  void upBtnClick();
  void downBtnClick();
  void SlaveSpinChange();
  void RTUBoxClick();
  void ReadBtnClick();
  void CancelBtnClick();
  // An edited Value cell of row; true accepts the text, false refuses it
  // (the cell goes back to its value and turns red).
  bool TagValColPropertiesValidate(int row, const QString& text);
  void SaveTags();

  const QList<ztModbusTag>& Tags() const { return tags_; }
  bool Busy() const { return busy_; }

  // Seconds each request waits for its answer (tests shorten it).
  double ResponseTimeout = 1.0;

  QTableWidget* TagList;
  QSpinBox* SlaveSpin;
  QCheckBox* RTUBox;
  QPushButton* ReadBtn;
  QPushButton* AddInputBtn;
  QPushButton* DelInputBtn;
  QPushButton* CancelBtn;
  QToolButton* upBtn;
  QToolButton* downBtn;
  QLabel* ErrorLab;
  QLabel* ProgressLab;

  // Closing in the middle of an exchange cancels it instead.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* e) override;
  // The wheel over a drop-down or a spin box of the list scrolls the list.
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void Rebuild(int focusRow);
  void KeepWheelForList(QWidget* editor);
  void ShowValue(int row);
  void UpdateButtons();
  bool CanExchange() const;
  void CellEdited(int row, int col);
  void ApplyValueEdit(int row, const QString& text);
  // Runs body with a master on the session's driver, the pump paused and
  // the window in its busy state; false when there is no driver.
  bool RunExchange(const std::function<void(ModBusClass&)>& body);
  bool Idle(int ms);

  ztModbusSession session_;
  QList<ztModbusTag> tags_;
  bool loading_ = false;
  bool busy_ = false;
  bool cancel_ = false;
  qint64 lastEvents_ = 0;
  QTimer* stateTimer_;
};
