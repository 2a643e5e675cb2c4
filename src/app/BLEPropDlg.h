#pragma once
#include <QDialog>
#include <QList>

#include "common/SessionSettings.h"
#include "drivers/BleClient.h"

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

// "Select Bluetooth LE device to connect to": scans for loggers for about
// 30 s, lists them with their signal and name (reading the name from a
// logger that advertises none, one device at a time), and on OK writes the
// chosen device into the session settings and TYPE_BLE.
class TBLEPropDlg : public QDialog {
  Q_OBJECT
 public:
  using ClientFactory = std::function<std::unique_ptr<BLE_CLIENT>()>;

  // Without a factory the clients bind the library beside the program.
  TBLEPropDlg(QWidget* owner, ztSessionSettings& settings, ClientFactory makeClient = {});
  ~TBLEPropDlg() override;

  void FormCreate();
  void scanningTimerTimer();
  void deviceListClick();
  void deviceListDblClick();
  void OKBtnClick();
  void FormDestroy();

  static constexpr int kBarMax = 20;
  static constexpr int kScanTicks = 300;       // 30 s of 100 ms ticks
  static constexpr int kNameQueryTicks = 50;  // a name query gives up after ~5 s

  QTreeWidget* deviceList;
  QProgressBar* scanningBar;
  QLabel* scanningLab;
  QLabel* NoBLELab;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;
  QTimer* scanningTimer;

  std::unique_ptr<BLE_CLIENT> ScanClient;
  std::unique_ptr<BLE_CLIENT> NameClient;
  QList<QTreeWidgetItem*> NameQueue;
  QTreeWidgetItem* PendingNameRow = nullptr;
  int Ticks() const { return ticks_; }
  bool Scanning() const { return scanning_; }

 private:
  void EndNameQuery();

  ztSessionSettings& settings_;
  bool falling_ = false;
  bool scanning_ = false;
  bool destroyed_ = false;
  int ticks_ = 0;
  int queryStartTick_ = 0;
};
