#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The rules an upload run follows before and while it sends a file, apart
// from the window so they are tested as tables.
namespace ztUpload {

inline constexpr const char* kBrand = "ZAVO";

// True when the file name (no folder) begins, ignoring case, with the model
// followed by "LOGGERFWV" and ends in ".bin".
bool IsFirmwareFileForModel(const QString& fileName, const QString& model);

// A serial number goes into FTP commands, paths and MQTT topics: it must be
// non-empty text without control characters, "/", "\\", "+", "#" or blanks
// at either end. Empty text when usable, else why not.
QString SerialNumberProblem(const QString& serialNumber);
// A file name with control characters would break an FTP command line.
bool FileNameUsable(const QString& fileName);

// A server address that goes to the name lookup of a tunnel link: a host
// name (letters, digits, "-", "_" and dots), or an IPv4 or IPv6 address.
// Empty text when usable, else why not.
QString HostProblem(const QString& host);
// A value for a tunnel login line (file name, user name, password): the line
// is NAME=VALUE pairs joined by "&", one line, values in double quotes, so
// none of these may hold "&", "=", "\"", CR, LF or other control characters.
// Empty text when usable, else why not.
QString LoginValueProblem(const QString& value);

// "ZAVO_123456.bin" / "ZAVO_123456.cfg".
QString FtpRemoteName(const QString& serialNumber, bool firmware);
// "ZAVO/123456/fw/set" / "ZAVO/123456/cfg/bin/set", in UTF-8 as MQTT wants
// every topic.
QByteArray MqttTopic(const QString& serialNumber, bool firmware);
// "ZAVO/123456/tlr" for an S/N held as 8-bit text.
QByteArray MqttRequestTopic(const QByteArray& serialNumber);
// The MQTT packet identifier after id: 1..127, wrapping.
inline int NextSeqNr(int id) { return id >= 1 && id < 127 ? id + 1 : 1; }

// The serial numbers for the confirmation: each followed by " ", every
// tenth by "\r\n" instead. A long list stops after kConfirmShown numbers or
// kConfirmChars characters with a line "… and N more", so the question's
// buttons stay on the screen.
inline constexpr int kConfirmShown = 100;
inline constexpr int kConfirmChars = 800;
QString ConfirmationList(const QStringList& serialNumbers);
// The question before a run (publish: the MQTT window's wording).
QString ConfirmationQuestion(bool publish, const QString& file, const QString& list);

// The checks before a run, in their order.
struct Row {
  bool selected = false;
  QString serialNumber;
  QString model;
};

// A serial number in an upload window's list: the settings file must keep it
// as a station key (blanks around it are dropped there) and the window's
// target must take it (SerialNumberProblem; a TCP upload drops the blanks
// and sends it in the login line). Empty text when usable, else why not.
QString StationSerialProblem(const QString& serialNumber, bool tcp);
// A row that cannot be kept or sent as it stands.
struct RowProblem {
  int row = -1;
  bool duplicate = false;  // the same key as an earlier row
  QString message;
};
// Every such row, top to bottom; rows without a serial number are skipped.
// A serial number equal to an earlier one, letter case ignored as the
// settings file compares names, would overwrite that row when saved.
QList<RowProblem> StationProblems(const QList<Row>& rows, bool tcp);
struct StartInput {
  bool firmware = false;
  QString file;        // full path, empty when none chosen
  bool fileExists = false;
  QList<Row> rows;
  QString host, user, password;
  // A TCP upload: serial numbers count without blanks around them, and the
  // host, file name, user and password are checked for the login line.
  bool tcp = false;
};
enum class StartProblem {
  None,
  NoFile,          // FileEdit red
  BadFileName,     // FileEdit red (a message when there is one)
  ModelMismatch,   // message box, row focused
  BadSerial,       // message box, row focused
  DuplicateSerial, // message box, row focused
  NoLoggers,       // LoggersBox red
  NoHost,
  NoUser,
  NoPassword,
  BadHost,         // HostEdit red, message
  BadUser,         // UserEdit red, message
  BadPassword,     // PswEdit red, message
};
struct StartCheck {
  StartProblem problem = StartProblem::None;
  int row = -1;           // the row a message names
  QString message;        // the message box text, when there is one
  QList<int> runRows;     // rows of the run, in list order
  QStringList runSerials;
  QString confirmList;    // ConfirmationList of runSerials
};
StartCheck CheckStart(const StartInput& in);

}  // namespace ztUpload
