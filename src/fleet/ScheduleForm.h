#pragma once
#include "fleet/ScheduleBook.h"
#include "fleet/ScheduleDelivery.h"
#include "fleet/TunnelServerSettings.h"

#include <QDateTime>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <thread>

class QAction;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;
class QTreeView;
class ztScheduleModel;
class ztClock;
class ztSchedulerHost;

// The window "Scheduled remote connections": the list of scheduled
// secure-tunnel connections counted down once a second, and the entry panel
// that sends a new request to the logger's data collector server. The request
// goes out in steps while the countdown keeps running.
class TScheduleForm : public QWidget {
  Q_OBJECT
 public:
  TScheduleForm(ztSchedulerHost* host, QWidget* parent = nullptr, ztClock* clock = nullptr);
  ~TScheduleForm() override;

  // The current instant (tests set their own); the book's zone reads it.
  std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
  // Runs the tunnel server dialog; true when it ended with OK. Tests set
  // their own; unset, the real dialog opens.
  std::function<bool(QWidget* owner)> RunTunnelServerDlg;
  // Limits of the deliveries (tests shorten them).
  ztScheduleDelivery::Settings DeliveryLimits;

  // Reads the stored settings and list; from a settings file of at least
  // WorkerFromBytes on a worker: the list shows when it arrives, and
  // scheduling waits for it.
  void FormCreate();
  void FormDestroy();
  qint64 WorkerFromBytes = 256 * 1024;
  bool Loading() const { return loading_; }
  // Waits for the list being read, and shows it.
  void FinishLoading();
  // Writes the list to the settings file unless it holds the list already
  // (nothing changed since the list was read or last written); false with
  // the reason when it was not stored.
  bool SaveSchedules(QString* error);
  void SchedulerTimer();
  void MnuOpenClick();
  void MnuDelClick();
  void ScheduleListFocusedNodeChanged();
  void CloseBtnClick();
  void ShowDetailsBtnClick();
  void ProtocolBoxChange();
  void URLEditChange();
  void SchedBtnClick();
  void LoggersBtnClick();
  void TunnelBtnClick();
  void CertBtnClick();
  void ReadTunnelSettings();

  ztScheduleBook& Book() { return book_; }
  bool Delivering() const { return delivery_ != nullptr; }
  QString TunnelHost() const { return tunnelHost_; }
  int TunnelPort() const { return tunnelPort_; }
  int MqttSeqNr() const { return seqNr_; }
  const QStringList& Certificates() const { return certificates_; }

  QWidget* SchedulePanel;
  QLineEdit* SNEdit;
  QPushButton* LoggersBtn;
  QDateEdit* DatePicker;
  class QTimeEdit* TimePicker;
  QLineEdit* RemarkEdit;
  QPushButton* SchedBtn;
  QComboBox* ProtocolBox;
  QLineEdit* URLEdit;
  QLabel* URLLab;
  QLabel* SyntaxLab;
  QLineEdit* UserEdit;
  QLineEdit* PswEdit;
  QPushButton* CertBtn;
  QLabel* PostLab;
  QPushButton* CloseBtn;
  QPushButton* TunnelBtn;
  QTreeView* ScheduleList;
  QWidget* NewPanel;
  QPushButton* ShowDetailsBtn;
  QTimer* TaskTimer;
  QMenu* PopupMenu;
  QAction* MnuOpen;
  QAction* MnuDel;

 protected:
  // No close box: the window lives until the main window goes.
  void closeEvent(QCloseEvent* e) override;

 private:
  // What the window reads from the settings file when it opens.
  struct Stored {
    ztTunnelServerSettings tunnel;
    int seqNr = 1;
    QStringList servers;
    int kind = 0;
    ztScheduleBook::Loaded book;
  };
  void Opened(Stored stored);
  void SetTunnel(const ztTunnelServerSettings& t);
  void Refill();
  void ShowTicked(int count);
  void UpdateMenu();
  int FocusedRow() const;
  void StartTaskTimer();
  void DeliveryStep();
  void Delivered();
  void SetRed(QWidget* w, bool red);

  ztSchedulerHost* host_;
  ztClock& clock_;
  ztScheduleBook book_;
  ztScheduleModel* model_;
  QStringList savedServers_;  // per kind, in list order
  QStringList certificates_;
  QString tunnelHost_;
  int tunnelPort_ = ztTunnelServerSettings::kDefaultPort;
  QByteArray tunnelToken_;
  QString tunnelProblem_;  // why the stored token did not open
  int seqNr_ = 1;
  std::thread loader_;
  std::unique_ptr<Stored> loaded_;  // set by the loader before it hands over
  bool loading_ = false;
  QByteArray clientId_;
  // The scheduling in progress.
  std::unique_ptr<ztScheduleDelivery> delivery_;
  QTimer* stepTimer_;
  int pendingNextSeq_ = 0;
  struct Pending {
    QDateTime when;
    QByteArray sn, sid, chl, password, remarks;
    QString user, address;
    int kindIndex = 0;
  } pending_;
};
