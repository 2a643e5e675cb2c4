/*
 * The dialog runs two BLE clients from one 100 ms timer. ScanClient gathers advertisements into
 * rows, and NameClient connects to one nameless device at a time to read its name. Each tick moves
 * the bouncing bar, steps the name query and adds at most one new device. Rows keep the raw bytes
 * under Qt::UserRole, so OK writes ID and NAME exactly as received, apart from control characters.
 * FormDestroy runs once, from finished or the destructor, and stops the timer and both clients
 * before the destructor releases them.
 */
#include "app/BLEPropDlg.h"

#include "app/COMPropDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
// Column indexes of deviceList, used both for the shown text and for the bytes SetCell keeps under
// Qt::UserRole.
enum Column { idCol = 0, rssiCol = 1, nameCol = 2 };

// Names come from the air: no control character may reach a settings or
// connection file, where a line break would add lines of its own.
QByteArray CleanName(QByteArray name) {
  // Each byte below 0x20 and DEL becomes a space, and the length stays the same: "Log\nger"
  // becomes "Log ger". Bytes from 0x80 up are kept, so UTF-8 names pass through.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return name;
}

// A row keeps the library's bytes (UTF-8) for the settings and shows them as text.
void SetCell(QTreeWidgetItem* row, int column, const QByteArray& bytes) {
  // The exact bytes are kept beside the text because QString::fromUtf8 replaces invalid sequences;
  // Cell reads these bytes back for OK and for Connect.
  row->setData(column, Qt::UserRole, bytes);
  row->setText(column, QString::fromUtf8(bytes));
}
QByteArray Cell(const QTreeWidgetItem* row, int column) { return row->data(column, Qt::UserRole).toByteArray(); }
}  // namespace

TBLEPropDlg::TBLEPropDlg(QWidget* owner, ztSessionSettings& settings, ClientFactory makeClient)
    : QDialog(owner), settings_(settings) {
  setWindowTitle(QStringLiteral("Select Bluetooth LE device to connect to"));
  if (!makeClient) makeClient = [] { return std::make_unique<BLE_CLIENT>(); };
  // Two clients: one keeps scanning while the other connects to a single device for its name.
  ScanClient = makeClient();
  NameClient = makeClient();

  deviceList = new QTreeWidget(this);
  deviceList->setObjectName(QStringLiteral("deviceList"));
  deviceList->setColumnCount(3);
  deviceList->setHeaderLabels({QStringLiteral("Device ID"), QStringLiteral("RSSI (dBm)"), QStringLiteral("Device Name")});
  deviceList->setRootIsDecorated(false);
  deviceList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  deviceList->setSelectionBehavior(QAbstractItemView::SelectRows);
  deviceList->header()->setStretchLastSection(true);
  scanningBar = new QProgressBar(this);
  scanningBar->setRange(0, kBarMax);
  scanningBar->setValue(0);
  scanningBar->setTextVisible(false);
  scanningLab = new QLabel(QStringLiteral("Scanning..."), this);
  NoBLELab = new QLabel(QStringLiteral("Bluetooth LE not enabled!"), this);
  NoBLELab->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
  OKBtn = new QPushButton(QStringLiteral("Connect"), this);
  OKBtn->setDefault(true);
  OKBtn->setEnabled(false);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
  scanningTimer = new QTimer(this);
  // 100 ms per tick, which the tick constants count in: kScanTicks 300 is 30 s.
  scanningTimer->setInterval(100);

  auto* scanRow = new QHBoxLayout;
  scanRow->addWidget(scanningLab);
  scanRow->addWidget(scanningBar, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addWidget(NoBLELab);
  top->addWidget(deviceList, 1);
  top->addLayout(scanRow);
  top->addLayout(buttons);

  connect(OKBtn, &QPushButton::clicked, this, &TBLEPropDlg::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(deviceList, &QTreeWidget::itemClicked, this, &TBLEPropDlg::deviceListClick);
  connect(deviceList, &QTreeWidget::currentItemChanged, this, &TBLEPropDlg::deviceListClick);
  connect(deviceList, &QTreeWidget::itemDoubleClicked, this, &TBLEPropDlg::deviceListDblClick);
  connect(scanningTimer, &QTimer::timeout, this, &TBLEPropDlg::scanningTimerTimer);
  // finished covers both accept and reject, so scanning stops as soon as the dialog closes;
  // destroyed_ makes the destructor's later call do nothing.
  connect(this, &QDialog::finished, this, &TBLEPropDlg::FormDestroy);

  // Called last because it sets the visibility of the widgets made above.
  FormCreate();
}

TBLEPropDlg::~TBLEPropDlg() {
  // The timer and both clients are stopped first, so no tick can reach a client after it is reset.
  FormDestroy();
  // The clients go now: each waits (bounded, the window still painting) for
  // its link to drop and ends its handle.
  NameClient.reset();
  ScanClient.reset();
}

void TBLEPropDlg::FormCreate() {
  deviceList->clear();
  bool ok = false;
  // NameClient is initialised only when ScanClient is, and the dialog counts as scanning only if
  // StartScanning succeeds; the timer is started in either case.
  if (ScanClient->Initialize()) {
    ok = ScanClient->StartScanning();
    NameClient->Initialize();
  }
  scanning_ = ok;
  scanningTimer->start();
  scanningBar->setVisible(ok);
  scanningLab->setVisible(ok);
  deviceList->setVisible(ok);
  NoBLELab->setVisible(!ok);
  // Width is at least 420; height is 325 with the list, or 115 when only the warning shows.
  resize(width() < 420 ? 420 : width(), ok ? 325 : 115);
}

// The head of NameQueue is the row just queried, because PendingNameRow is always taken from
// NameQueue.first().
void TBLEPropDlg::EndNameQuery() {
  NameClient->Disconnect();
  PendingNameRow = nullptr;
  if (!NameQueue.isEmpty()) NameQueue.removeFirst();
}

void TBLEPropDlg::scanningTimerTimer() {
  // Stopped on entry and restarted at the end, so the interval counts from the end of each tick's
  // work, and the early return below ends all ticks.
  scanningTimer->stop();
  ++ticks_;

  // The bouncing bar; the scan ends at its first low point after 30 s.
  if (!falling_) {
    scanningBar->setValue(scanningBar->value() + 1);
    if (scanningBar->value() >= kBarMax) falling_ = true;
  } else {
    scanningBar->setValue(scanningBar->value() - 1);
    if (scanningBar->value() <= 0) {
      falling_ = false;
      if (ticks_ > kScanTicks) {
        ScanClient->StopScanning();
        // A query in flight is dropped; rows still queued keep an empty name.
        if (PendingNameRow) EndNameQuery();
        scanning_ = false;
        scanningBar->setVisible(false);
        scanningLab->setVisible(false);
        return;
      }
    }
  }

  // Names, one device at a time.
  if (!NameQueue.isEmpty()) {
    // A query in flight is polled once per tick and given up after kNameQueryTicks (50) ticks, so
    // the next queued row gets its turn.
    if (PendingNameRow) {
      QByteArray name;
      if (NameClient->GetDeviceName(name)) {
        SetCell(PendingNameRow, nameCol, CleanName(name));
        EndNameQuery();
      } else if (ticks_ - queryStartTick_ >= kNameQueryTicks) {
        // A device that never gives its name must not hold up the others.
        EndNameQuery();
      }
    } else if (NameClient->IsConnected() == -1) {
      PendingNameRow = NameQueue.first();
      queryStartTick_ = ticks_;
      NameClient->Connect(Cell(PendingNameRow, idCol));
    }
  }

  // Every advertisement queued since the last tick, up to the next new
  // device: a logger first seen late must not wait behind the repeats.
  QByteArray id, name;
  int32_t rssi = 0;
  // Repeats are skipped, and a new device adds a row and ends the loop, so each tick adds at most
  // one row. A row advertised without a name is queued for a name query.
  for (;;) {
    BLE_CLIENT::Next next = ScanClient->NextDevice(id, name, rssi);
    if (next == BLE_CLIENT::Next::None) break;
    if (next == BLE_CLIENT::Next::Repeat) continue;
    auto* row = new QTreeWidgetItem(deviceList);
    SetCell(row, idCol, CleanName(id));
    row->setText(rssiCol, QString::number(rssi));
    SetCell(row, nameCol, CleanName(name));
    if (name.isEmpty()) NameQueue.append(row);
    break;
  }

  scanningTimer->start();
}

void TBLEPropDlg::deviceListClick() {
  // OK becomes enabled once any row is current and is not disabled again here.
  if (deviceList->currentItem()) OKBtn->setEnabled(true);
}

void TBLEPropDlg::deviceListDblClick() {
  if (deviceList->currentItem()) OKBtnClick();
}

void TBLEPropDlg::OKBtnClick() {
  QTreeWidgetItem* row = deviceList->currentItem();
  if (!row) return;
  // ID and NAME come from the kept bytes and are cleaned again before they go in. A failed save of
  // the TYPE_BLE defaults is only reported, and the dialog still accepts.
  settings_.SetValue("TYPE", "BLE");
  settings_.SetValue("ID", CleanName(Cell(row, idCol)));
  settings_.SetValue("NAME", CleanName(Cell(row, nameCol)));
  ztKeepConnectionDefaults(this, "TYPE_BLE", settings_);
  accept();
}

void TBLEPropDlg::FormDestroy() {
  // Both the finished signal and the destructor call this, and only the first call acts.
  if (destroyed_) return;
  destroyed_ = true;
  scanningTimer->stop();
  if (NameClient) NameClient->Disconnect();
  if (ScanClient) ScanClient->StopScanning();
}
