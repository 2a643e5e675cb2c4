#pragma once
#include <QByteArray>
#include <QDialog>
#include <QStringList>

#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;
class QToolButton;
class ztClock;
class ztUploadRun;

// Which upload window: FTP(S), MQTT(S), or TCP through a data collector.
enum class ztUploadKind { FTP, MQTT, TCP };

// Opens the upload window modally for a firmware upgrade (firmware true) or a
// configuration update, and deletes it when it closes. The main window's
// menu items "by FTP" / "by MQTT" / "by TCP" call this.
void ztRunUploadDialog(QWidget* owner, ztUploadKind kind, bool firmware);

// The upload window: a list of loggers, the file, the server settings, and a
// run that sends the file to the selected loggers one after another, stepped
// by a 1 ms timer. Settings live in section FTP, MQTT or TCP of the settings
// file, the loggers in FTP_STATIONS, MQTT_STATIONS or TCP_STATIONS; the
// password is never stored.
class TUploadDlg : public QDialog {
  Q_OBJECT
 public:
  // Columns of LoggerList (the Directory column only in the FTP window).
  enum { LoggerSelCol = 0, LoggerPubCol, LoggerSNCol, LoggerModelCol, LoggerEditionCol, LoggerNameCol,
         LoggerClassCol, LoggerRemarkCol, LoggerDirCol };

  TUploadDlg(QWidget* owner, ztUploadKind kind, bool firmware);
  ~TUploadDlg() override;

  void SetClock(ztClock& clock) { clock_ = &clock; }
  void done(int result) override;

  void FormCreate();
  void AddInputBtnClick();
  void DelInputBtnClick();
  void upBtnClick();
  void downBtnClick();
  void LoggerListChange();
  void FileBtnClick();
  // Stores the settings; closes the window when called by "Save" itself.
  void OkBtnClick(bool fromButton = true);
  void PublishBtnClick();
  void MQTTTimerTimer();
  void TLSBoxClick();
  void CertBtnClick();
  // Ends a run and returns to the idle look.
  void StopTransfer();

  bool Running() const;
  // How often the whole list has been checked (tests read it: a list put in
  // at once is checked once, not per row).
  int EntryChecks() const { return entryChecks_; }
  ztUploadKind Kind() const { return kind_; }
  bool FirmwareMode() const { return firmware_; }
  int SeqNr() const { return seqNr_; }
  const QStringList& Certificates() const { return certificates_; }

  QLabel* FileLab;
  QLineEdit* FileEdit;
  QPushButton* FileBtn;
  QGroupBox* LoggersBox;
  QTableWidget* LoggerList;
  QPushButton* AddInputBtn;
  QPushButton* DelInputBtn;
  QToolButton* upBtn;
  QToolButton* downBtn;
  QGroupBox* FTPBox;  // the server box ("MQTT settings", "Data collector settings ")
  QLabel* HostLab;
  QLineEdit* HostEdit;
  QSpinBox* PortSpin;
  QLineEdit* UserEdit;
  QLineEdit* PswEdit;
  QCheckBox* TLSBox;     // "Use encryption" in the TCP window (configuration mode only)
  QPushButton* CertBtn;  // hidden in the TCP window
  QCheckBox* PassiveBox;  // FTP only
  QPushButton* PublishBtn;
  QLabel* PublishLab;
  QProgressBar* PublishBar;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;
  QTimer* MQTTTimer;

 private:
  QByteArray Section() const;
  QByteArray StationSection() const;
  int ColumnCount() const;
  QString Cell(int row, int col) const;
  bool Checked(int row, int col) const;
  void SetChecked(int row, int col, bool on);
  void AddRow(const QStringList& cells);
  // Puts the items of a row that exists; cells from the S/N column on.
  void FillRow(int row, const QStringList& cells);
  void SwapRows(int a, int b);
  // Marks the rows whose serial number cannot be saved or sent and shows
  // the first reason in the status line; that row, or -1 when there is none.
  int CheckEntries();
  void SetStatus(const QString& text, bool red);
  void SetRunning(bool running);
  void MarkDone(int count);
  void FinishRun(bool completed, const QString& text);
  // Makes the run of the window's kind and starts it; false (the status line
  // says why) when it cannot start.
  bool StartRun();
  void ShowBusy(bool busy);
  QString IdleCaption() const;

  ztUploadKind kind_;
  bool firmware_;
  ztClock* clock_;
  QStringList certificates_;
  int seqNr_ = 1;
  QByteArray clientId_;
  QString cfgPath_;
  QString fwFile_;
  QByteArray fileData_;
  QList<int> runRows_;
  QStringList runSerials_;
  int marked_ = 0;
  bool running_ = false;
  bool connected_ = false;
  std::unique_ptr<ztUploadRun> run_;
  bool busy_ = false;
  QString entryText_;  // the reason CheckEntries shows
  int entryChecks_ = 0;
};

class TFTPDlg : public TUploadDlg {
 public:
  TFTPDlg(QWidget* owner, bool firmware) : TUploadDlg(owner, ztUploadKind::FTP, firmware) {}
};

class TMQTTDlg : public TUploadDlg {
 public:
  TMQTTDlg(QWidget* owner, bool firmware) : TUploadDlg(owner, ztUploadKind::MQTT, firmware) {}
};

class TTCPDlg : public TUploadDlg {
 public:
  TTCPDlg(QWidget* owner, bool firmware) : TUploadDlg(owner, ztUploadKind::TCP, firmware) {}
};
