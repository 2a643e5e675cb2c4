/*
 * Tests the ztSchedule functions the form builds on: wall time to UTC in a given zone, the default
 * next full hour, and the future-time check. They also cover request and record keys and texts,
 * serial-number canonicalisation, saved-server strings, the kind tables with previews and
 * captions, and the entry field checks. ztScheduleBook's countdown, launch and load are checked
 * against the same conversion, so every time shown, checked and sent comes from one instant. The
 * system-zone case runs in a child copy of this binary with TZ set.
 */
#include "fleet/ScheduleRequest.h"

#include "common/IniFile.h"
#include "common/SecretStore.h"
#include "common/SessionSettings.h"
#include "common/TextUtil.h"
#include "fleet/ScheduleBook.h"
#include "fleet/SchedulerHost.h"
#include "support/Spawn.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ztSchedule;

namespace {

// A wall reading with the default time spec. The functions under test pair it with the zone they
// are given.
QDateTime Wall(int y, int mo, int d, int h, int mi) { return QDateTime(QDate(y, mo, d), QTime(h, mi)); }
// An explicit UTC instant, used for "now" and for expected results.
QDateTime Utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// Records the SN of each session the book asks it to open, so tests can count launches.
class OpenedHost : public ztSchedulerHost {
 public:
  QList<QByteArray> opened;
  void BringToFront() override {}
  bool FindSecureTunnel(const QByteArray&) override { return false; }
  void OpenSecureTunnel(ztScheduleList*, const ztSessionSettings& s) override { opened << s.Value("SN"); }
};

}  // namespace

// Berlin winter is UTC+1, so 12:00 gives 11:00. In summer, 12:00 gives 10:00.
TEST(LocalToUtc, ZoneTable) {
  struct Case {
    const char* zone;
    QDateTime wall;
    const char* utc;
  } cases[] = {
      {"Europe/Berlin", Wall(2025, 1, 15, 12, 0), "20250115110000"},   // winter
      {"Europe/Berlin", Wall(2025, 7, 15, 12, 0), "20250715100000"},   // summer: bias plus the DST hour
      {"Europe/Berlin", Wall(2025, 3, 30, 2, 30), "20250330003000"},   // in the spring gap: an hour early
      {"Europe/Berlin", Wall(2025, 10, 26, 2, 30), "20251026013000"},  // in the overlap: the standard-time one
      {"Australia/Sydney", Wall(2025, 1, 15, 12, 0), "20250115010000"},
      {"Australia/Sydney", Wall(2025, 7, 15, 12, 0), "20250715020000"},
      {"Asia/Kolkata", Wall(2025, 7, 15, 12, 0), "20250715063000"},
      {"Australia/Lord_Howe", Wall(2025, 1, 15, 12, 0), "20250115010000"},  // half-hour DST
      {"Australia/Lord_Howe", Wall(2025, 7, 15, 12, 0), "20250715013000"},
      {"UTC", Wall(2025, 7, 15, 12, 0), "20250715120000"},
      {"Europe/Berlin", Wall(2025, 12, 31, 23, 30), "20251231223000"},  // across midnight and year
  };
  for (const Case& c : cases) {
    const QTimeZone zone(c.zone);
    ASSERT_TRUE(zone.isValid()) << c.zone;
    // Stamp formats yyyyMMddhhmmss, the form the request's UTC field uses.
    EXPECT_EQ(Stamp(LocalToUtc(c.wall, zone)), QByteArray(c.utc)) << c.zone << " " << c.wall.toString().toStdString();
  }
  // No usable zone: the wall reading as it is.
  EXPECT_EQ(Stamp(LocalToUtc(Wall(2025, 7, 15, 12, 0), QTimeZone("No/Such_Zone"))), "20250715120000");
}

// The request's UTC, the check against now and the countdown come from the
// one conversion, also where the wall clock skips or repeats an hour.
TEST(LocalToUtc, RequestCheckAndCountdownAgree) {
  const QTimeZone berlin("Europe/Berlin");
  ASSERT_TRUE(berlin.isValid());
  struct Case {
    QDateTime wall;
    const char* utc;   // the request's UTC and the instant the countdown aims at
    QDateTime now;     // when the operator presses Schedule
    bool accepted;
  } cases[] = {
      {Wall(2025, 3, 30, 2, 30), "20250330003000", Utc(2025, 3, 29, 12, 0), true},       // spring gap
      {Wall(2025, 3, 30, 2, 30), "20250330003000", Utc(2025, 3, 30, 0, 29, 5), false},   // 55 s ahead
      {Wall(2025, 3, 30, 2, 30), "20250330003000", Utc(2025, 3, 30, 0, 28, 59), true},   // 61 s ahead
      {Wall(2025, 10, 26, 2, 30), "20251026013000", Utc(2025, 10, 25, 12, 0), true},     // autumn overlap
      {Wall(2025, 10, 26, 2, 30), "20251026013000", Utc(2025, 10, 26, 0, 40), true},     // first 02:30 passed
      {Wall(2025, 7, 15, 12, 0), "20250715100000", Utc(2025, 7, 15, 9, 59, 1), false},  // 59 s ahead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall.toString(Qt::ISODate).toStdString() + " at " + c.now.toString(Qt::ISODate).toStdString());
    // The typed date and time, whatever the system's zone makes of them.
    const Entry e{c.wall, "123456", "host", 0, ""};
    // Accepted only when the instant is at least 60 s ahead. 00:29:05 is 55 s before 00:30 and is
    // refused; 00:28:59 is 61 s before and is accepted.
    EXPECT_EQ(CheckTime(e, c.now, berlin) == Refusal::None, c.accepted);
    const QDateTime due = LocalToUtc(c.wall, berlin);
    EXPECT_EQ(Stamp(due), QByteArray(c.utc));

    OpenedHost host;
    ztScheduleBook book(&host);
    book.SetZone(berlin);
    // Put takes the wall time as typed, and the list shows it unchanged.
    book.Put(c.wall, "123456", "r", "TIME=x");
    EXPECT_EQ(book.Rows()[0].text, ListTime(Wall(c.wall.date(), c.wall.time())));  // as typed
    // 3500 s before the instant, the countdown reads 00:58:20. In the spring gap, a second reading
    // of the wall time would be due here instead.
    book.Tick(due.addSecs(-3600 + 100));  // where a second reading of the wall time would be due
    EXPECT_EQ(book.Rows()[0].text.section("Expected in: ", 1), "00:58:20");
    EXPECT_TRUE(host.opened.isEmpty());
    // 181 s before does not launch; 179 s before launches once.
    book.Tick(due.addSecs(-181));
    EXPECT_TRUE(host.opened.isEmpty());
    book.Tick(due.addSecs(-179));
    EXPECT_EQ(host.opened.size(), 1);
    // 21 s after the instant the text turns to the overdue form.
    book.Tick(due.addSecs(21));
    EXPECT_EQ(book.Rows()[0].text, "Overdue by: 00:00:21");
  }

  // A stored schedule in the spring gap is loaded, kept until an hour after
  // its instant, and saved with its time as typed.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The stored TIME is the typed wall time 02:30, which falls in Berlin's spring gap.
  ztIniFile ini(dir.path() + "/z.ini", "[SCHEDULES]\r\n123456=TIME=20250330023000&TOKEN=t&KEY=k&REMARKS=\"\"\r\n");
  ztSecretStore secrets(dir.path() + "/secret.key");
  ztScheduleBook book;
  book.SetZone(berlin);
  // The instant is 00:30 UTC. At 01:29 the row is kept; at 01:30, a full hour after, it is
  // dropped.
  book.Load(ini, secrets, Utc(2025, 3, 30, 1, 29));
  ASSERT_EQ(book.Rows().size(), 1);
  // The stored time stays as typed; it is not rewritten to the shifted instant.
  EXPECT_EQ(Stamp(book.Rows()[0].time), "20250330023000");
  book.Load(ini, secrets, Utc(2025, 3, 30, 1, 30));
  EXPECT_TRUE(book.Rows().isEmpty());
}

// The entry panel's default: the next whole hour of the wall clock, with its
// date, never at or before now.
TEST(LocalToUtc, NextFullHourTable) {
  struct Case {
    const char* zone;
    QDateTime now;
    QDateTime wall;
  } cases[] = {
      {"Europe/Berlin", Utc(2025, 7, 15, 21, 30), Wall(2025, 7, 16, 0, 0)},        // 23:30: the next day
      {"Europe/Berlin", Utc(2025, 7, 15, 20, 59, 59), Wall(2025, 7, 15, 23, 0)},   // 22:59:59
      {"Europe/Berlin", Utc(2025, 7, 15, 12, 0), Wall(2025, 7, 15, 15, 0)},        // on the hour: the next one
      {"Europe/Berlin", Utc(2025, 1, 31, 22, 10), Wall(2025, 2, 1, 0, 0)},         // month end
      {"Europe/Berlin", Utc(2024, 2, 29, 22, 59), Wall(2024, 3, 1, 0, 0)},         // leap day
      {"Europe/Berlin", Utc(2025, 12, 31, 22, 30), Wall(2026, 1, 1, 0, 0)},        // year end
      {"Europe/Berlin", Utc(2025, 3, 30, 0, 30), Wall(2025, 3, 30, 3, 0)},         // 01:30, 02:00 is skipped
      {"Europe/Berlin", Utc(2025, 10, 26, 0, 30), Wall(2025, 10, 26, 2, 0)},       // first 02:30: the second 02:00
      {"Europe/Berlin", Utc(2025, 10, 26, 1, 30), Wall(2025, 10, 26, 3, 0)},       // second 02:30
      {"Asia/Kolkata", Utc(2025, 7, 15, 18, 15), Wall(2025, 7, 16, 0, 0)},         // 23:45 at +05:30
      {"UTC", Utc(2025, 12, 31, 23, 0, 1), Wall(2026, 1, 1, 0, 0)},
  };
  for (const Case& c : cases) {
    const QTimeZone zone(c.zone);
    ASSERT_TRUE(zone.isValid()) << c.zone;
    SCOPED_TRACE(std::string(c.zone) + " " + c.now.toString(Qt::ISODate).toStdString());
    // Each result must be strictly after now and no more than an hour after it. For example, 23:30
    // summer time in Berlin gives 00:00 of the next day.
    const QDateTime got = NextFullHour(c.now, zone);
    EXPECT_EQ(Stamp(got), Stamp(c.wall));
    EXPECT_GT(LocalToUtc(got, zone), c.now);
    EXPECT_LE(LocalToUtc(got, zone), c.now.addSecs(3600));
  }
}

// Runs only in the child that NewYorkProcess starts with TZ set.
TEST(LocalToUtc, SystemZoneChild) {
  // Skips unless started by NewYorkProcess with TZ set.
  if (qEnvironmentVariable("TZ") != "America/New_York") GTEST_SKIP() << "runs as a child of NewYorkProcess";
  // New York is UTC-4 in July and UTC-5 in January, so 12:00 gives 16:00 and 17:00.
  EXPECT_EQ(Stamp(LocalToUtc(Wall(2025, 7, 4, 12, 0), QTimeZone::systemTimeZone())), "20250704160000");
  EXPECT_EQ(Stamp(LocalToUtc(Wall(2025, 1, 4, 12, 0), QTimeZone::systemTimeZone())), "20250104170000");
}

TEST(LocalToUtc, NewYorkProcess) {
  if (qEnvironmentVariable("TZ") == "America/New_York") GTEST_SKIP();
  // Runs this same binary filtered to the child test, with TZ set in its environment.
  const ztTest::RunResult p = ztTest::Run(QCoreApplication::applicationFilePath(),
                                          {"--gtest_filter=LocalToUtc.SystemZoneChild"}, QByteArray(), ztTest::kWaitMs,
                                          {"TZ=America/New_York"});
  ASSERT_TRUE(p.finished);
  const QByteArray out = p.out + p.err;
  EXPECT_EQ(p.exitCode, 0) << out.toStdString();
  // A skipped child would also exit with 0; the PASSED line shows the test actually ran.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

TEST(ScheduleRequest, KeysAndTexts) {
  // Fixed inputs must give these exact keys, which pins both derivations.
  EXPECT_EQ(RequestKey("123456", "pw", "0000ABCD", "1234ABCD"), "50AFEE125EA8DD091C9E19EF857E853C");
  EXPECT_EQ(RecordKey("123456", "pw", "0000ABCD", "1234ABCD"), "3AC94C36029CB9D38EFDD3E662969A0E");
  // The request text starts with '&' and keeps the order HOST, PORT, UTC, SID, CHL, KEY.
  EXPECT_EQ(RequestText("tunnel.example", 37, "20250715100000", "0000ABCD", "1234ABCD", "K"),
            "&HOST=tunnel.example&PORT=37&UTC=20250715100000&SID=0000ABCD&CHL=1234ABCD&KEY=K");
  // REMARKS is wrapped in double quotes, so an '&' inside it does not split the record.
  EXPECT_EQ(RecordText("t.example", 4000, "20250715120000", "S", "tok", "K", "a & b"),
            "SERVER=t.example&TCPPORT=4000&TIME=20250715120000&SID=S&TOKEN=tok&KEY=K&REMARKS=\"a & b\"");
  // Each value is eight upper-case hex digits; two draws differ.
  const QByteArray a = RandomHex8(), b = RandomHex8();
  for (const QByteArray& v : {a, b}) {
    ASSERT_EQ(v.size(), 8);
    for (char c : v) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << v.constData();
  }
  EXPECT_NE(a, b);
  // The day has no leading zero.
  EXPECT_EQ(ListTime(Wall(2025, 3, 5, 7, 8)), "07:08:00 5-Mar 2025");
}

// Fixed random values make each assembled request exact.
TEST(ScheduleRequest, AssemblyTable) {
  // Fixed random values and zones: the SID is made first, the CHL second.
  const char* kolkata =
      "&HOST=tunnel.example&PORT=37&UTC=20250715063000&SID=00000001&CHL=00000002&KEY=C258A5BAD078FB71F4051156CB3C9CC3";
  struct Case {
    const char* zone;
    QDateTime when;
    const char* sn;
    QString password;
    int seqNr;
    quint32 sid, chl;
    const char* request;
    int nextSeqNr;
  } cases[] = {
      {"Europe/Berlin", Wall(2025, 7, 15, 12, 0), " 0123456 ", " pw ", 1, 0xABCD, 0x1234ABCD,
       "&HOST=tunnel.example&PORT=37&UTC=20250715100000&SID=0000ABCD&CHL=1234ABCD&KEY=50AFEE125EA8DD091C9E19EF857E853C",
       2},
      {"Europe/Berlin", Wall(2025, 12, 31, 23, 30), "123456", QString::fromUtf8("p\u00e4"), 126, 0xDEADBEEF, 0,
       "&HOST=tunnel.example&PORT=37&UTC=20251231223000&SID=DEADBEEF&CHL=00000000&KEY=1AD15D8047EA88BD1B3974023BB4077C",
       127},
      {"UTC", Wall(2025, 7, 15, 12, 0), "99999", "", 127, 1, 2,
       "&HOST=tunnel.example&PORT=37&UTC=20250715120000&SID=00000001&CHL=00000002&KEY=04A2F2E181D42C03B59B31C8F7CEDF2C",
       1},
      {"Asia/Kolkata", Wall(2025, 7, 15, 12, 0), "100000", "", 0, 1, 2, kolkata, 1},
      {"Asia/Kolkata", Wall(2025, 7, 15, 12, 0), "100000", "", 500, 1, 2, kolkata, 1},
  };
  for (const Case& c : cases) {
    RequestInput in;
    in.when = c.when;
    in.zone = QTimeZone(c.zone);
    in.serialNumber = c.sn;
    in.password = c.password;
    in.tunnelHost = "tunnel.example";
    in.tunnelPort = 37;
    in.seqNr = c.seqNr;
    QList<quint32> values = {c.sid, c.chl};
    // Values are drawn through the callback. An empty list afterwards means exactly two draws.
    const Request r = AssembleRequest(in, [&values] { return values.takeFirst(); });
    EXPECT_TRUE(values.isEmpty()) << c.sn;
    // By the table, 1 becomes 2 and 126 becomes 127, while 127, 0 and 500 all become 1.
    EXPECT_EQ(r.nextSeqNr, c.nextSeqNr) << c.seqNr;
    EXPECT_EQ(r.text, QByteArray(c.request)) << c.sn;
    // The record made after delivery takes the pieces the request carried.
    EXPECT_TRUE(r.text.endsWith("&UTC=" + r.utc + "&SID=" + r.sid + "&CHL=" + r.chl + "&KEY=" + r.key)) << c.sn;
    EXPECT_EQ(r.sn, CanonicalSerialNumber(c.sn));
    // The password is trimmed and converted to Windows-1252 before use.
    EXPECT_EQ(r.password, ztText::ToWin1252(c.password.trimmed()));
  }
}

// Canonical serials are plain digits with leading zeros dropped, from 100000 up to 4294967295.
// Signs, letters, empty input, five digits and eleven digits all give an empty result.
TEST(ScheduleRequest, SerialNumbers) {
  struct Case {
    const char* typed;
    const char* canonical;
  } cases[] = {
      {"123456", "123456"}, {" 100000 ", "100000"}, {"99999", ""},     {"0123456", "123456"},
      {"12a456", ""},       {"-123456", ""},        {"+123456", ""},   {"", ""},
      {"12345678901", ""},  {"4294967295", "4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalSerialNumber(c.typed), QByteArray(c.canonical)) << c.typed;
}

// The split takes the user up to the last '@' and the certificates from the ';' fields.
TEST(ScheduleRequest, SavedServerValue) {
  SavedServer s = SplitSaved("me@corp@ftp.example/in;/r.pem;/c.pem;/k.pem");
  EXPECT_EQ(s.user, "me@corp");
  EXPECT_EQ(s.address, "ftp.example/in");
  EXPECT_EQ(s.certificates, QStringList({"/r.pem", "/c.pem", "/k.pem"}));
  s = SplitSaved("ftp.example");
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.address, "ftp.example");
  EXPECT_TRUE(s.certificates.isEmpty());
  // JoinSaved trims the address and pads to three certificate slots.
  const QByteArray joined = JoinSaved("a@b", " host:21 ", {"/r.pem"});
  EXPECT_EQ(joined, "a@b@host:21;/r.pem;;");
  s = SplitSaved(joined);
  EXPECT_EQ(s.user, "a@b");
  EXPECT_EQ(s.address, "host:21");
  EXPECT_EQ(s.certificates.value(0), "/r.pem");
}

TEST(ScheduleRequest, KindsAndPreviews) {
  // Nine kinds exist; an unknown code falls back to index 0.
  EXPECT_EQ(Kinds().size(), 9);
  EXPECT_EQ(KindIndexOf(2064), 2);
  EXPECT_EQ(KindIndexOf(12345), 0);
  EXPECT_EQ(StationSection(529), "FTP_STATIONS");
  EXPECT_EQ(StationSection(1040), "HTTP_STATIONS");
  EXPECT_EQ(StationSection(2048), "MQTT_STATIONS");
  EXPECT_EQ(StationSection(256), "TCP_STATIONS");
  EXPECT_EQ(Preview(528, "123456", "host/dir"), "PUT= ftps://host/dir/ZAVO_123456.tlr");
  // An empty serial shows 99999999 and an empty address shows 1.0.0.127.
  EXPECT_EQ(Preview(512, "", ""), "PUT= ftp://1.0.0.127/ZAVO_99999999.tlr");
  EXPECT_EQ(Preview(1040, "123456", "h/p"), "POST= https://h/p, Content-Type: text/x.tlr, X-DeviceSN: 123456");
  EXPECT_EQ(Preview(2048, "", "x"), "MQTT Topic=ZAVO/99999999/tlr");
  // Kind 256 has no preview.
  EXPECT_EQ(Preview(256, "1", "x"), "");
  EXPECT_EQ(AddressCaption(513), "Server address and optionally TCP port and directories");
  EXPECT_EQ(SyntaxCaption(1024), "host[:port][/path]");
  EXPECT_EQ(SyntaxCaption(2064), "host[:port]");
}

// Checks run on the entry as typed. CheckTime refuses the time, CheckFields refuses serial,
// address, kind or remarks.
TEST(ScheduleRequest, EntryChecks) {
  const QDateTime now = Utc(2025, 7, 15, 12, 0);
  const QTimeZone utc("UTC");
  Entry e{now.addSecs(120), "123456", "host", 0, "ok & fine"};
  EXPECT_EQ(CheckTime(e, now, utc), Refusal::None);
  EXPECT_EQ(CheckFields(e), Refusal::None);
  e.when = now.addSecs(30);
  EXPECT_EQ(CheckTime(e, now, utc), Refusal::PastTime);
  // Exactly 60 s ahead is accepted; 30 s is refused.
  e.when = now.addSecs(60);
  EXPECT_EQ(CheckTime(e, now, utc), Refusal::None);
  e.serialNumber = "99999";
  EXPECT_EQ(CheckFields(e), Refusal::SerialNumber);
  e.serialNumber = "100000";
  // " ab " is refused as an address while "abcd" is accepted.
  e.address = " ab ";
  EXPECT_EQ(CheckFields(e), Refusal::Address);
  e.address = "abcd";
  // -1 is outside Kinds(); 8 is the last of the nine.
  e.kindIndex = -1;
  EXPECT_EQ(CheckFields(e), Refusal::Kind);
  e.kindIndex = 8;
  // A double quote in the remarks is refused; the record text puts REMARKS inside double quotes.
  e.remarks = "say \"hi\"";
  EXPECT_EQ(CheckFields(e), Refusal::Remarks);
}
