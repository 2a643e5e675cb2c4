#pragma once
#include <QDialog>
#include <QStringList>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

// The three certificate files of a TLS client, each a path or empty:
// entry 0 the root certificate (ROOTCRT), 1 the client certificate
// (CLIENTCRT), 2 the client certificate's private key (CLIENTKEY). A shorter
// list reads as empty for the missing entries.
using ztCertificateList = QStringList;

inline QString ztCertificateEntry(const ztCertificateList& list, int i) {
  return i >= 0 && i < list.size() ? list[i] : QString();
}

// Edits a certificate list in place; only OK changes it, and then it holds
// exactly three entries.
class TPEMDlg : public QDialog {
  Q_OBJECT
 public:
  TPEMDlg(QWidget* owner, ztCertificateList& list);

  // Asks for an existing certificate file, starting at preset; empty when
  // the operator gives up. By default a file dialog.
  using FileChooser = std::function<QString(QWidget* owner, const QString& preset)>;
  void SetFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }

  void FormCreate();
  void OkBtnClick();
  void RootBtnClick();
  void ClientBtnClick();
  void KeyBtnClick();
  void CancelBtnClick() {}

  QLabel* FileLab;
  QLineEdit* RootEdit;
  QPushButton* RootBtn;
  QLabel* Label1;
  QLineEdit* ClientEdit;
  QPushButton* ClientBtn;
  QLabel* Label2;
  QLineEdit* KeyEdit;
  QPushButton* KeyBtn;
  QLabel* Label3;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;

 private:
  void Choose(QLineEdit* edit);

  ztCertificateList& list_;
  FileChooser chooser_;
};
