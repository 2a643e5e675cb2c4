/*
 * Checks the pure rules behind an upload run, without any network: which firmware file fits a
 * model, the names, topics and counter built from a serial number, which serial numbers, file
 * names and hosts are refused, the confirmation text, and which problem CheckStart reports first.
 * Most tests run a case table through one function and stream each case's inputs into the
 * assertion, so a failure names its row.
 */
#include "fleet/UploadRules.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace ztUpload;

// Matching ignores letter case and needs a version after FW and a .bin extension. The model must
// begin the name, so another model or one extra leading character fails. An empty model accepts
// only a name beginning with LOGGERFW.
TEST(UploadRules, FirmwareFileForModel) {
  const struct {
    const char* file;
    const char* model;
    bool ok;
  } cases[] = {
      {"qx-x15LoggerFWV1.07.BIN", "QX-x15", true},
      {"QX-x15LOGGERFWV1.bin", "qx-X15", true},
      {"QX-x15LOGGERFW.bin", "QX-x15", false},
      {"QX-x17LOGGERFWV1.bin", "QX-x15", false},
      {"QX-x15LOGGERFWV1.cfg", "QX-x15", false},
      {"LOGGERFWV2.bin", "", true},
      {"QX-x15LOGGERFWV2.bin", "", false},
      {"xQX-x15LOGGERFWV1.bin", "QX-x15", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFirmwareFileForModel(c.file, c.model), c.ok) << c.file << " / " << c.model;
}

TEST(UploadRules, NamesTopicsAndIdentifiers) {
  EXPECT_EQ(FtpRemoteName("123456", true), "ZAVO_123456.bin");
  EXPECT_EQ(FtpRemoteName("123456", false), "ZAVO_123456.cfg");
  EXPECT_EQ(MqttTopic("123456", true), "ZAVO/123456/fw/set");
  EXPECT_EQ(MqttTopic("123456", false), "ZAVO/123456/cfg/bin/set");
  EXPECT_EQ(MqttTopic(QString::fromUtf8("\xC3\xA9" "1"), true), "ZAVO/\xC3\xA9" "1/fw/set");
  // Given as raw bytes that are not UTF-8, the serial number is re-encoded: the topic's bytes
  // differ from the input's and are all UTF-8.
  EXPECT_EQ(MqttRequestTopic("\xE9" "1\x80"), "ZAVO/\xC3\xA9" "1\xE2\x82\xAC/tlr");
  // The counter stays in 1..127. It adds one inside the range and restarts at 1 after 127; any
  // value outside the range, such as 0 or 500, also gives 1.
  EXPECT_EQ(NextSeqNr(1), 2);
  EXPECT_EQ(NextSeqNr(126), 127);
  EXPECT_EQ(NextSeqNr(127), 1);
  EXPECT_EQ(NextSeqNr(0), 1);
  EXPECT_EQ(NextSeqNr(500), 1);

  // Letters, digits, - and _ pass. Refused are: empty text, either slash, CR LF, a blank in front,
  // + or #, two dots and a control character. CR LF would end an FTP command line early, and + and
  // # are MQTT topic wildcards.
  const struct {
    const char* sn;
    bool ok;
  } serials[] = {{"123456", true}, {"AB-12_x", true},  {"", false},     {"12/34", false},   {"12\r\nDELE x", false},
                 {"a+b", false},   {"a#", false},      {" 12", false},  {"12\\3", false},   {"..", false},
                 {"\x7f", false}};
  for (const auto& c : serials) EXPECT_EQ(SerialNumberProblem(c.sn).isEmpty(), c.ok) << c.sn;
  EXPECT_TRUE(FileNameUsable("fw 1.bin"));
  EXPECT_FALSE(FileNameUsable("fw\r\n.bin"));
  EXPECT_FALSE(FileNameUsable(""));
}

TEST(UploadRules, ConfirmationListsTenALine) {
  QStringList sns;
  for (int i = 1; i <= 25; ++i) sns << QString::number(1000 + i);
  const QString text = ConfirmationList(sns);
  // Each number is followed by a blank, except the tenth on a line, which gets CR LF instead. So
  // full lines have no trailing blank, while the last partial line and a lone number do.
  const QStringList lines = text.split("\r\n");
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "1001 1002 1003 1004 1005 1006 1007 1008 1009 1010");
  EXPECT_EQ(lines[1], "1011 1012 1013 1014 1015 1016 1017 1018 1019 1020");
  EXPECT_EQ(lines[2], "1021 1022 1023 1024 1025 ");
  EXPECT_EQ(ConfirmationList({"1"}), "1 ");
  // The two modes differ only in their verbs; the list is appended after a blank line exactly as
  // passed in.
  EXPECT_EQ(ConfirmationQuestion(false, "/cfg/a.cfg", "1 "),
            "Really want to upload /cfg/a.cfg\r\nTransferring a wrong file might cause data loggers to mal "
            "function!\r\n\nSelected data loggers:\r\n1 ");
  EXPECT_EQ(ConfirmationQuestion(true, "/fw/x.bin", "1 "),
            "Really want to publish /fw/x.bin\r\nPublishing a wrong file might cause data loggers to mal "
            "function!\r\n\nSelected data loggers:\r\n1 ");
}

// A long list is cut so the question keeps its buttons on the screen.
TEST(UploadRules, LongConfirmationListsAreCut) {
  // Pads numbers on the left with 7s to a chosen width, so the text's length can vary apart from
  // the count.
  auto serials = [](int n, int width) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QString::number(i).rightJustified(width, '7');
    return out;
  };
  // Six-character numbers are cut at 100, but at width 30 only 25 fit and at width 2000 only one,
  // so the cut follows length as well as count. An empty list lists nothing and has no tail.
  const struct {
    int count, width;
    int shown;  // serial numbers listed; the rest counted in the last line
  } cases[] = {
      {100, 6, 100}, {101, 6, 100}, {1000, 6, 100}, {1000, 30, 25}, {3, 2000, 1}, {0, 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 x %2").arg(c.count).arg(c.width).toStdString());
    const QStringList sns = serials(c.count, c.width);
    const QString text = ConfirmationList(sns);
    // The tail counts what was left out; for example, 1000 numbers with 100 shown end in a line
    // saying 900 more.
    const QString more = QStringLiteral("\u2026 and %1 more").arg(c.count - c.shown);
    EXPECT_EQ(text.endsWith("\r\n" + more), c.shown < c.count) << text.toStdString();
    const QStringList listed = QString(text).remove(more).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    EXPECT_EQ(listed, sns.mid(0, c.shown));
    // 100 six-character numbers take ten lines and the tail an eleventh, within the limit of 12.
    EXPECT_LE(text.split("\r\n").size(), 12);
  }
}

// StationProblems reports, in row order, each row whose serial number cannot be kept or sent,
// skipping empty ones. =, [ and ] are refused anywhere, and ; and # only in front. With tcp, & and
// a double quote are refused too and blanks around a number are allowed; without tcp those blanks
// are refused.
TEST(UploadRules, StationRowsThatCannotBeKeptOrSent) {
  const struct {
    const char* name;
    QStringList serials;
    bool tcp;
    QList<int> bad;  // rows refused, in order
    // True where a row repeats an earlier row's key. Keys compare without letter case and, with
    // tcp, without surrounding blanks; only the later row is reported.
    QList<bool> duplicate;
  } cases[] = {
      {"good rows and an empty one", {"123456", "", "AB-12_x", "12;34"}, false, {}, {}},
      {"= [ ] and a leading ; or #", {"12=34", "[1", "1]", ";1", "#1", "1"}, false, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}},
      {"the TCP login line", {"1&CMD=8", "1\"", " 1 "}, true, {0, 1}, {0, 0}},
      {"blanks around: only TCP drops them", {" 1 "}, false, {0}, {0}},
      {"one key in another letter case", {"ab100", "x", "AB100"}, false, {2}, {1}},
      {"one key with blanks around (TCP)", {"100", " 100"}, true, {1}, {1}},
      {"a character the file cannot hold", {QString::fromUtf8("中1"), QString::fromUtf8("é1")}, false, {0}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QList<Row> rows;
    // Rows are unselected, so the check covers every row whether or not it takes part in the run.
    for (const QString& sn : c.serials) rows.append({false, sn, ""});
    const QList<RowProblem> problems = StationProblems(rows, c.tcp);
    QList<int> bad;
    QList<bool> dup;
    for (const RowProblem& p : problems) {
      bad << p.row;
      dup << p.duplicate;
      EXPECT_TRUE(p.message.startsWith("Logger S/N ")) << p.message.toStdString();
    }
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(dup, c.duplicate);
  }
  const QList<RowProblem> p = StationProblems({{true, "12=34", ""}}, false);
  ASSERT_EQ(p.size(), 1);
  // A selected row gets the same check; the message quotes the serial number and the character at
  // fault.
  EXPECT_EQ(p[0].message, "Logger S/N \"12=34\" holds \"=\", which the settings file cannot store in a name");
}

// CheckStart reports only the first problem. Order: file checks, then the rows (a selected row's
// model, serial-number rules on every row), then whether a selected row has a serial number, then
// host, user and password. row is the offending row or -1.
TEST(UploadRules, StartChecksInOrder) {
  // Row 2's model differs from the file name only in letter case and still matches; row 1's model
  // differs, but that row is unselected.
  const QList<Row> good = {{true, "1001", "QX-x15"}, {false, "1002", "KTR-x14"}, {true, "1003", "qx-x15"}};
  auto input = [&](auto change) {
    StartInput in{true, "/fw/QX-x15LOGGERFWV1.bin", true, good, "ftp.example", "user", "pw"};
    change(in);
    return CheckStart(in);
  };
  const struct {
    const char* name;
    std::function<void(StartInput&)> change;
    StartProblem problem;
    int row;
  } cases[] = {
      {"all good", [](StartInput&) {}, StartProblem::None, -1},
      {"no file", [](StartInput& in) { in.file.clear(); }, StartProblem::NoFile, -1},
      {"file gone", [](StartInput& in) { in.fileExists = false; }, StartProblem::NoFile, -1},
      {"file name with a line break", [](StartInput& in) { in.file = "/fw/QX-x15LOGGERFWV1\r\n.bin"; },
       StartProblem::BadFileName, -1},
      {"second selected row of another model", [](StartInput& in) { in.rows[2].model = "QX-x17"; },
       StartProblem::ModelMismatch, 2},
      {"unselected row of another model", [](StartInput& in) { in.rows[1].model = "QX-x17"; }, StartProblem::None,
       -1},
      {"configuration mode ignores models", [](StartInput& in) {
         in.firmware = false;
         in.file = "/cfg/site.cfg";
       }, StartProblem::None, -1},
      {"model before host", [](StartInput& in) {
         in.rows[0].model = "KTR-x14";
         in.host.clear();
       }, StartProblem::ModelMismatch, 0},
      {"S/N with a slash", [](StartInput& in) { in.rows[2].serialNumber = "10/03"; }, StartProblem::BadSerial, 2},
      {"S/N with CR LF", [](StartInput& in) { in.rows[0].serialNumber = "1\r\nDELE x"; }, StartProblem::BadSerial, 0},
      {"duplicate S/N", [](StartInput& in) { in.rows[1].serialNumber = "1001"; }, StartProblem::DuplicateSerial, 1},
      {"duplicate S/N in another letter case", [](StartInput& in) {
         in.rows[0].serialNumber = "ab1";
         in.rows[1].serialNumber = "AB1";
       }, StartProblem::DuplicateSerial, 1},
      {"unselected row the settings file cannot hold", [](StartInput& in) { in.rows[1].serialNumber = "10=02"; },
       StartProblem::BadSerial, 1},
      {"nothing selected", [](StartInput& in) {
         for (Row& r : in.rows) r.selected = false;
       }, StartProblem::NoLoggers, -1},
      {"selected rows without S/N", [](StartInput& in) {
         in.rows[0].serialNumber.clear();
         in.rows[2].serialNumber.clear();
       }, StartProblem::NoLoggers, -1},
      {"no host", [](StartInput& in) {
         in.host.clear();
         in.user.clear();
       }, StartProblem::NoHost, -1},
      {"no user", [](StartInput& in) {
         in.user.clear();
         in.password.clear();
       }, StartProblem::NoUser, -1},
      {"no password", [](StartInput& in) { in.password.clear(); }, StartProblem::NoPassword, -1},
  };
  for (const auto& c : cases) {
    const StartCheck r = input(c.change);
    EXPECT_EQ(int(r.problem), int(c.problem)) << c.name;
    EXPECT_EQ(r.row, c.row) << c.name;
    if (c.problem == StartProblem::ModelMismatch) {
      EXPECT_TRUE(r.message.startsWith("Firmware file QX-x15LOGGERFWV1.bin does not match with model of logger "))
          << r.message.toStdString();
    }
  }
  // Only selected rows go into the run, in row order, and the confirmation text is built from
  // their serial numbers.
  const StartCheck ok = input([](StartInput&) {});
  EXPECT_EQ(ok.runRows, (QList<int>{0, 2}));
  EXPECT_EQ(ok.runSerials, (QStringList{"1001", "1003"}));
  EXPECT_EQ(ok.confirmList, "1001 1003 ");
}

// What a TCP upload checks for its login line and its server address.
TEST(UploadRules, TcpStartChecks) {
  // Blanks around row 0's serial number pass only because these inputs set tcp; a password with a
  // blank and ! passes too.
  const QList<Row> good = {{true, " 1001 ", ""}, {true, "1002", ""}};
  auto input = [&](auto change) {
    StartInput in{false, "/cfg/site.cfg", true, good, "collector.example", "user", "p w!"};
    in.tcp = true;
    change(in);
    return CheckStart(in);
  };
  const struct {
    const char* name;
    std::function<void(StartInput&)> change;
    StartProblem problem;
    int row;
  } cases[] = {
      {"all good; blanks around a S/N are allowed", [](StartInput&) {}, StartProblem::None, -1},
      {"S/N equal without its blanks", [](StartInput& in) { in.rows[1].serialNumber = "1001"; },
       StartProblem::DuplicateSerial, 1},
      {"S/N of blanks only", [](StartInput& in) { in.rows[1].serialNumber = "  "; }, StartProblem::BadSerial, 1},
      {"S/N with &", [](StartInput& in) { in.rows[1].serialNumber = "10&CMD=8"; }, StartProblem::BadSerial, 1},
      {"S/N with a quote", [](StartInput& in) { in.rows[0].serialNumber = "1\"0"; }, StartProblem::BadSerial, 0},
      {"file name with &", [](StartInput& in) { in.file = "/cfg/a&b.cfg"; }, StartProblem::BadFileName, -1},
      {"file name with =", [](StartInput& in) { in.file = "/cfg/CMD=8.cfg"; }, StartProblem::BadFileName, -1},
      {"file name with a quote", [](StartInput& in) { in.file = "/cfg/a\".cfg"; }, StartProblem::BadFileName, -1},
      {"folder with & is not sent", [](StartInput& in) { in.file = "/a&b/site.cfg"; }, StartProblem::None, -1},
      {"host with a blank", [](StartInput& in) { in.host = "collector .example"; }, StartProblem::BadHost, -1},
      {"host with a port", [](StartInput& in) { in.host = "collector.example:37"; }, StartProblem::BadHost, -1},
      {"host with a scheme", [](StartInput& in) { in.host = "tcp://collector"; }, StartProblem::BadHost, -1},
      {"host label starting with -", [](StartInput& in) { in.host = "-x.example"; }, StartProblem::BadHost, -1},
      {"IPv4 host", [](StartInput& in) { in.host = "127.0.0.1"; }, StartProblem::None, -1},
      {"IPv6 host", [](StartInput& in) { in.host = "::1"; }, StartProblem::None, -1},
      {"IPv6 host in brackets", [](StartInput& in) { in.host = "[::1]"; }, StartProblem::BadHost, -1},
      {"empty host before a bad user", [](StartInput& in) {
         in.host.clear();
         in.user = "a&b";
       }, StartProblem::NoHost, -1},
      {"user with =", [](StartInput& in) { in.user = "a=b"; }, StartProblem::BadUser, -1},
      {"password with &", [](StartInput& in) { in.password = "pa&ss"; }, StartProblem::BadPassword, -1},
      {"password with a quote", [](StartInput& in) { in.password = "pa\"ss"; }, StartProblem::BadPassword, -1},
      {"password with LF", [](StartInput& in) { in.password = "pa\nss"; }, StartProblem::BadPassword, -1},
  };
  for (const auto& c : cases) {
    const StartCheck r = input(c.change);
    EXPECT_EQ(int(r.problem), int(c.problem)) << c.name;
    EXPECT_EQ(r.row, c.row) << c.name;
    if (c.problem == StartProblem::BadHost || c.problem == StartProblem::BadUser ||
        c.problem == StartProblem::BadPassword || c.problem == StartProblem::BadFileName) {
      EXPECT_FALSE(r.message.isEmpty()) << c.name;
    }
  }
  // The run keeps the serial numbers as typed; the links drop the blanks.
  EXPECT_EQ(input([](StartInput&) {}).runSerials, (QStringList{" 1001 ", "1002"}));
  // FTP and MQTT still refuse blanks around a serial number and take any host text.
  StartInput ftp{false, "/cfg/a&b.cfg", true, good, "ftp.example:21/base", "user", "pa&ss"};
  // Without tcp, row 0's surrounding blanks are refused; once they are gone, the & in file and
  // password and the port and path in the host all pass.
  EXPECT_EQ(int(CheckStart(ftp).problem), int(StartProblem::BadSerial));
  ftp.rows[0].serialNumber = "1001";
  EXPECT_EQ(int(CheckStart(ftp).problem), int(StartProblem::None));
}

TEST(UploadRules, HostNamesAndAddresses) {
  // Names, IPv4 and IPv6 addresses and a name ending in a dot pass; empty text, any blank,
  // brackets, a slash, a label starting with - and an empty label are refused.
  for (const char* ok : {"collector.example", "10.0.0.7", "::1", "2001:db8::5", "host-1.example."})
    EXPECT_TRUE(ztUpload::HostProblem(ok).isEmpty()) << ok;
  // Blanks would reach the login line: QHostAddress alone forgives them.
  for (const char* bad : {"", ":: ", " ::1", "[::1]", "a b", "host/x", "-a.example", "a..b"})
    EXPECT_FALSE(ztUpload::HostProblem(bad).isEmpty()) << bad;
}
