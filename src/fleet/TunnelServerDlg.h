#pragma once
#include <QDialog>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class ztClock;
class ztTunnelServerTest;

// Opens "Tunnel server - Properties" modally and deletes it when it closes;
// true when it ended with OK (the settings were tested and saved), so the
// caller reads them again. The scheduler window's "Tunnel Server Properties "
// button calls this.
bool ztRunTunnelServerDialog(QWidget* owner);

// The tunnel server's address, port and access token of this installation.
// OK proves them with a test login before anything is saved; the test runs
// in steps of a timer, so the window stays responsive while it waits.
class TTunnerlServerDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TTunnerlServerDlg(QWidget* owner);
  ~TTunnerlServerDlg() override;

  void SetClock(ztClock& clock) { clock_ = &clock; }
  // How long each wait of the test may take (tests shorten it).
  void SetTestLimit(qint64 ms) { limitMs_ = ms; }
  void done(int result) override;

  void FormCreate();
  // Checks the fields and starts the test; saving and closing follow when
  // the server acknowledged.
  void OKBtnClick();
  // Starts the connection test with the fields' values.
  void TestConnection();
  // One step of a running test.
  void TestTimerTimer();
  bool Testing() const;

  const QByteArray& Section() const { return section_; }

  QLabel* HostLab;
  QLineEdit* HostEdit;
  QSpinBox* TCPSpin;
  QLineEdit* TokenEdit;
  // Why the stored token is not the one shown; hidden when it is.
  QLabel* StatusLab;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;
  QTimer* TestTimer;

 private:
  void EndTest();

  QByteArray section_;
  ztClock* clock_;
  qint64 limitMs_ = 4000;
  std::unique_ptr<ztTunnelServerTest> test_;
};
