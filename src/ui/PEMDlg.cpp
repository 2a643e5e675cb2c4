/*
 * Edits the three certificate paths of a ztCertificateList. The constructor lays out the widgets,
 * installs a file dialog as the default chooser and fills the edits through FormCreate. The browse
 * buttons go through Choose. OkBtnClick checks the paths, marks the first bad field red and writes
 * the list only when all of them pass.
 */
#include "ui/PEMDlg.h"

#include "ui/FieldCheck.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TPEMDlg::TPEMDlg(QWidget* owner, ztCertificateList& list) : QDialog(owner), list_(list) {
  setWindowTitle(QStringLiteral("TLS certificates"));
  setMinimumWidth(600);
  FileLab = new QLabel(QStringLiteral("Root certificate file, used by client to verify server "), this);
  RootEdit = new QLineEdit(this);
  RootBtn = new QPushButton(QStringLiteral("..."), this);
  Label1 = new QLabel(QStringLiteral("Client certificate file, used by server to verify client"), this);
  ClientEdit = new QLineEdit(this);
  ClientBtn = new QPushButton(QStringLiteral("..."), this);
  Label2 = new QLabel(QStringLiteral("Client certificate private key file"), this);
  KeyEdit = new QLineEdit(this);
  KeyBtn = new QPushButton(QStringLiteral("..."), this);
  Label3 = new QLabel(QStringLiteral("Attention: Supported certificate file format is PEM."), this);
  OkBtn = new QPushButton(QStringLiteral("Ok"), this);
  CancelBtn = new QPushButton(QStringLiteral("&Cancel"), this);

  auto* grid = new QGridLayout;
  int row = 0;
  // Each triple takes two grid rows: the label spans both columns, then the edit sits beside its
  // browse button, giving six rows in all.
  for (auto [label, edit, button] : {std::tuple{FileLab, RootEdit, RootBtn}, std::tuple{Label1, ClientEdit, ClientBtn},
                                     std::tuple{Label2, KeyEdit, KeyBtn}}) {
    grid->addWidget(label, row++, 0, 1, 2);
    grid->addWidget(edit, row, 0);
    grid->addWidget(button, row++, 1);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Label3, 1);
  buttons->addWidget(OkBtn);
  buttons->addWidget(CancelBtn);
  auto* top = new QVBoxLayout(this);
  top->addLayout(grid);
  top->addLayout(buttons);

  // The default chooser; SetFileChooser can replace it at any later time.
  chooser_ = [](QWidget* owner, const QString& preset) {
    return QFileDialog::getOpenFileName(owner, QStringLiteral("Select certificate file"), preset,
                                        QStringLiteral("Certificate files (*.pem *.PEM);;Certificate files (*.crt *.CRT);;"
                                                       "Certificate files (*.key *.KEY)"));
  };

  connect(OkBtn, &QPushButton::clicked, this, &TPEMDlg::OkBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, [this] {
    CancelBtnClick();
    reject();
  });
  connect(RootBtn, &QPushButton::clicked, this, &TPEMDlg::RootBtnClick);
  connect(ClientBtn, &QPushButton::clicked, this, &TPEMDlg::ClientBtnClick);
  connect(KeyBtn, &QPushButton::clicked, this, &TPEMDlg::KeyBtnClick);
  // Runs last, so the edits exist when they are filled from the list.
  FormCreate();
}

void TPEMDlg::FormCreate() {
  // A list shorter than three leaves the remaining edits empty.
  RootEdit->setText(ztCertificateEntry(list_, 0));
  ClientEdit->setText(ztCertificateEntry(list_, 1));
  KeyEdit->setText(ztCertificateEntry(list_, 2));
}

void TPEMDlg::Choose(QLineEdit* edit) {
  if (!chooser_) return;
  const QString file = chooser_(this, edit->text());
  // An empty answer keeps the current text; a chosen file is stored as an absolute path.
  if (!file.isEmpty()) edit->setText(QFileInfo(file).absoluteFilePath());
}

void TPEMDlg::RootBtnClick() { Choose(RootEdit); }
void TPEMDlg::ClientBtnClick() { Choose(ClientEdit); }
void TPEMDlg::KeyBtnClick() { Choose(KeyEdit); }

static bool IsFile(const QString& path) {
  // A name with a line break could not be stored on one settings line.
  return !path.isEmpty() && !ztField::HasLineBreak(path) && QFileInfo(path).isFile();
}

void TPEMDlg::OkBtnClick() {
  // Clears earlier marks first, so only the field that fails now is red.
  for (QLineEdit* e : {RootEdit, ClientEdit, KeyEdit}) ztField::SetRed(e, false);
  // An empty root path is accepted; a given one must name an existing file.
  if (!RootEdit->text().isEmpty() && !IsFile(RootEdit->text())) {
    ztField::SetRed(RootEdit, true);
    return;
  }
  // With a client certificate, the key must also be an existing file. Without one, the key field
  // only has to stay on one line.
  if (!ClientEdit->text().isEmpty()) {
    if (!IsFile(ClientEdit->text())) {
      ztField::SetRed(ClientEdit, true);
      return;
    }
    if (!IsFile(KeyEdit->text())) {
      ztField::SetRed(KeyEdit, true);
      return;
    }
  } else if (ztField::HasLineBreak(KeyEdit->text())) {
    ztField::SetRed(KeyEdit, true);
    return;
  }
  // The list is replaced only here, always with three entries, empty ones included.
  list_.clear();
  list_ << RootEdit->text() << ClientEdit->text() << KeyEdit->text();
  accept();
}
