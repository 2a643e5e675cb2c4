/*
 * Tests the log viewer form: native, CSV and JSON logs are parsed and charted, text edits are
 * parsed again, saved or discarded on close, pictures are shown and copied, and anything that is
 * not a regular file is refused unread. A second group tests the chart helpers for the value axis
 * range, point thinning and time ticks. Each fixture test installs the scripted UI before it runs,
 * so questions get the answers the test set and messages are kept for checking. Files are written
 * into a temporary folder and opened through Open, which waits until loading has finished.
 */
#include "tools/DataForm.h"

#include "common/DateTimeStr2Double.h"
#include "support/Peer.h"
#include "support/Spawn.h"
#include "tools/ChartThinning.h"
#include "ui/UiHost.h"

#include "support/ScriptedUi.h"

#include <gtest/gtest.h>

#include <QCategoryAxis>
#include <QCoreApplication>
#include <QDir>
#include <QChart>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QRegularExpression>
#include <QImage>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QValueAxis>

#include <limits>
#include <memory>

#include <sys/stat.h>

namespace {

// Answers the viewer's questions and records its messages.
using RecordingUi = ztTest::ScriptedUi;

// Counts UpdateControls calls and keeps every widget passed to ActivatePrevious; the close test
// expects exactly one activation once its form is gone.
class RecordingHost : public ztDataFormHost {
 public:
  int updates = 0;
  QList<QWidget*> previous;
  void UpdateControls(QWidget*) override { ++updates; }
  void ActivatePrevious(QWidget* w) override { previous << w; }
};

// The series colours expected by series index; the ninth series must get a colour outside this
// table.
const QColor kTable[8] = {QColor(0x75, 0x70, 0xB3), QColor(0xE7, 0x29, 0x8A), QColor(0x66, 0xA6, 0x1E),
                          QColor(0x1B, 0x9E, 0x77), QColor(0xD9, 0x5F, 0x02), QColor(0xE6, 0xAB, 0x02),
                          QColor(0xA6, 0x76, 0x1D), QColor(0x66, 0x66, 0x66)};

class DataFormTest : public ::testing::Test {
 protected:
  // TearDown unhooks the fixture's ui before the fixture and its ui are destroyed.
  void SetUp() override { ztSetUi(&ui); }
  void TearDown() override { ztSetUi(nullptr); }
  // EXPECT rather than ASSERT, so the path is still returned when writing fails and the test goes
  // on as failed.
  QString Write(const QString& name, const QByteArray& bytes) {
    QString p = dir.filePath(name);
    EXPECT_TRUE(ztTest::WriteFile(p, bytes));
    return p;
  }
  // The kind comes from the path, so a test picks the reader by file extension; a form that is not
  // loaded within 60 s is still returned, and the test is marked failed.
  std::unique_ptr<TDataForm> Open(const QString& path) {
    auto f = std::make_unique<TDataForm>(TDataForm::KindOf(path), path, &host);
    EXPECT_TRUE(f->WaitLoaded(60000));
    return f;
  }
  QTemporaryDir dir;
  RecordingUi ui;
  RecordingHost host;
};

const QByteArray kNative =
    "I;ZAVO LX4 V2.14;North 1234\r\n"
    "L;T;Temperature;C;H;Humidity;%;P;Pressure;hPa\r\n"
    "D;241214120000;T;10;H;50;P;1000\r\n"
    "D;241214120100;T;11;h;51;P;1001\r\n"
    "D;241214120200;T;12;H;52;P;1002\r\n";

}  // namespace

TEST_F(DataFormTest, NativeLogChartsOneSeriesPerCodeWithTheTableColours) {
  auto f = Open(Write("log.txt", kNative));
  EXPECT_EQ(f->windowTitle(), dir.filePath("log.txt"));
  EXPECT_TRUE(f->ChartPageShown());
  EXPECT_TRUE(!f->Pages()->tabBar()->isHidden());
  ASSERT_EQ(f->Series().size(), 3);
  const char* titles[] = {"Temperature [C]", "Humidity [%]", "Pressure [hPa]"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f->Series()[i]->name(), titles[i]);
    EXPECT_EQ(f->Series()[i]->pen().color(), kTable[i]);
    EXPECT_EQ(f->Series()[i]->pen().width(), 2);
    EXPECT_EQ(f->Series()[i]->count(), 3);  // "h" joins "H"
  }
  EXPECT_EQ(f->RecordRows().size(), 3);
  EXPECT_EQ(f->SerialNumber(), "1234");
  EXPECT_DOUBLE_EQ(f->AxisMin(), ParseCompactTimestamp("241214120000"));
  EXPECT_DOUBLE_EQ(f->AxisMax(), ParseCompactTimestamp("241214120200"));
  EXPECT_FALSE(f->Modified());
  EXPECT_TRUE(ui.messages.isEmpty());

  // A legend entry hides and shows its series.
  QList<QLegendMarker*> markers = f->Chart()->legend()->markers(f->Series()[1]);
  ASSERT_EQ(markers.size(), 1);
  // The value axis follows the series still shown.
  auto* axisY = qobject_cast<QValueAxis*>(f->Chart()->axes(Qt::Vertical).value(0));
  ASSERT_NE(axisY, nullptr);
  // The range with all three series shown, to compare against once they are shown again.
  const auto all = std::pair(axisY->min(), axisY->max());
  EXPECT_LT(all.first, 10.0);
  EXPECT_GT(all.second, 1002.0);
  QList<QLegendMarker*> pressure = f->Chart()->legend()->markers(f->Series()[2]);
  ASSERT_EQ(pressure.size(), 1);
  // Pressure and then humidity are hidden, leaving only temperature, so the range must equal the
  // helper's result with both other spans marked hidden.
  emit pressure[0]->clicked();
  emit markers[0]->clicked();
  QCoreApplication::processEvents();
  EXPECT_FALSE(f->Series()[1]->isVisible());
  EXPECT_TRUE(markers[0]->isVisible());  // still there to be clicked again
  EXPECT_EQ(std::pair(axisY->min(), axisY->max()), ztValueAxisRange({{10, 12}, {50, 52, false}, {1000, 1002, false}}));
  // Showing both again must give back the first range exactly.
  emit markers[0]->clicked();
  emit pressure[0]->clicked();
  EXPECT_TRUE(f->Series()[1]->isVisible());
  EXPECT_EQ(std::pair(axisY->min(), axisY->max()), all);
}

TEST_F(DataFormTest, EditedTextIsParsedAgainWithoutDuplicates) {
  auto f = Open(Write("log.txt", kNative));
  f->ShowDataPage();
  QPlainTextEdit* memo = f->Memo();
  ASSERT_TRUE(memo->toPlainText().contains("T;12;H"));
  // Changing the text sets Modified and drops the chart; it is rebuilt only when the chart page is
  // shown again.
  memo->setPlainText(memo->toPlainText().replace("T;12;H", "T;42;H"));
  EXPECT_TRUE(f->Modified());
  EXPECT_FALSE(f->ChartBuilt());
  EXPECT_GE(host.updates, 1);
  f->ShowChartPage();
  ASSERT_TRUE(f->WaitLoaded(10000));
  EXPECT_TRUE(f->ChartBuilt());
  ASSERT_EQ(f->Series().size(), 3);
  // The third point of the first series is the edited record; same colours and three codes show
  // that parsing again adds no new series or codes.
  EXPECT_EQ(f->Series()[0]->at(2).y(), 42.0);
  EXPECT_EQ(f->Series()[1]->pen().color(), kTable[1]);
  EXPECT_EQ(f->RecordRows().size(), 3);
  EXPECT_EQ(f->ParamCodes().size(), 3);

  // Save asks, writes the edits with the file's CR LF line ends and clears Modified.
  ui.yes = false;
  f->SaveFile();
  EXPECT_TRUE(f->Modified());
  ui.yes = true;
  f->SaveFile();
  EXPECT_FALSE(f->Modified());
  EXPECT_EQ(ui.questions.last(), "Sure you want to save " + dir.filePath("log.txt") + "?");
  QByteArray saved = ztTest::ReadFile(dir.filePath("log.txt"));
  EXPECT_TRUE(saved.contains("D;241214120200;T;42;H;52;P;1002\r\n"));
  // Five lines, each still ending in CR LF.
  EXPECT_EQ(saved.count("\r\n"), 5);
}

TEST_F(DataFormTest, SaveFailureIsReportedAndKeepsModified) {
  auto f = Open(Write("log.txt", kNative));
  f->ShowDataPage();
  f->Memo()->appendPlainText("x");
  ASSERT_TRUE(f->Modified());
  ASSERT_TRUE(QFile::remove(dir.filePath("log.txt")));
  // A folder where the file was makes the write fail.
  ASSERT_TRUE(QDir(dir.path()).mkdir("log.txt"));  // a folder in the file's place
  f->SaveFile();
  EXPECT_TRUE(f->Modified());
  ASSERT_FALSE(ui.messages.isEmpty());
  EXPECT_TRUE(ui.messages.last().startsWith("Cannot save")) << ui.messages.last().toStdString();
}

TEST_F(DataFormTest, ClosingWithUnsavedEditsAsks) {
  // Allocated on the heap with WA_DeleteOnClose; the QPointer shows whether close really deleted
  // it.
  auto* f = new TDataForm(TDataForm::NativeLog, Write("log.txt", kNative), &host);
  f->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<TDataForm> guard(f);
  f->show();
  f->ShowDataPage();
  f->Memo()->appendPlainText("D;241214120300;T;13");
  ASSERT_TRUE(f->Modified());
  // Answer 2 cancels, so close must return false and the form stays.
  ui.yesNoCancel = 2;
  EXPECT_FALSE(f->close());
  EXPECT_EQ(ui.questions.last(), "Save changes to " + dir.filePath("log.txt") + "?");
  ui.yesNoCancel = 1;  // discard
  EXPECT_TRUE(f->close());
  // Runs the deferred delete that WA_DeleteOnClose queued, so the guard can be checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull());
  EXPECT_EQ(host.previous.size(), 1);
  // The discarded edit never reached the file.
  EXPECT_EQ(ztTest::ReadFile(dir.filePath("log.txt")), kNative);
}

TEST_F(DataFormTest, CaseOfCodesAndTheNinthColour) {
  // Nine codes declared in lower case with upper-case names and empty units, and the record uses
  // the upper-case codes; with no unit the series name has no brackets, as in "I".
  QByteArray text = "L;a;A;;b;B;;c;C;;d;D;;e;E;;f;F;;g;G;;h;H;;i;I;\r\n";
  text += "D;241214120000;A;1;B;2;C;3;D;4;E;5;F;6;G;7;H;8;I;9\r\n";
  auto f = Open(Write("nine.txt", text));
  ASSERT_EQ(f->Series().size(), 9);
  EXPECT_EQ(f->Series()[0]->count(), 1);  // "A" is the series of "a"
  EXPECT_EQ(f->Series()[7]->pen().color(), kTable[7]);
  for (const QColor& c : kTable) EXPECT_NE(f->Series()[8]->pen().color(), c);
  EXPECT_EQ(f->Series()[8]->name(), "I");
}

TEST_F(DataFormTest, UnreadableTextShowsTheDataPageAlone) {
  // Text that is no log hides the tab bar and shows only the data page (index 1); editing it does
  // not set Modified.
  auto f = Open(Write("notes.txt", "just some notes\r\nnothing to chart\r\n"));
  EXPECT_FALSE(!f->Pages()->tabBar()->isHidden());
  EXPECT_EQ(f->Pages()->currentIndex(), 1);
  EXPECT_EQ(f->Memo()->toPlainText(), "just some notes\nnothing to chart");
  f->Memo()->appendPlainText("more");
  EXPECT_FALSE(f->Modified());

  // A missing file is reported with its name and also shows the data page alone.
  auto missing = Open(dir.filePath("missing.csv"));
  ASSERT_FALSE(ui.messages.isEmpty());
  EXPECT_TRUE(ui.messages.last().contains("missing.csv"));
  EXPECT_FALSE(!missing->Pages()->tabBar()->isHidden());
}

TEST_F(DataFormTest, CsvAndJsonLogsOpenOnTheChart) {
  // Header names, a format row, a code row, then one record whose decimal comma is read as 1.5.
  auto c = Open(Write("log.csv", "Date;Time;Temp\r\nDD.MM.YYYY;hh:nn:ss;C\r\n;;T\r\n14.12.2024;12:00:00;1,5\r\n"));
  EXPECT_TRUE(c->ChartPageShown());
  ASSERT_EQ(c->Series().size(), 1);
  EXPECT_EQ(c->Series()[0]->at(0).y(), 1.5);
  // One record without channels: nothing to chart, yet the chart page is shown.
  auto j = Open(Write("log.json", R"({"data":[{"$ts":"241214120000","T":1}]})"));
  EXPECT_TRUE(j->ChartPageShown());  // no channels: nothing charted, still the chart page
  EXPECT_EQ(j->Series().size(), 0);
  EXPECT_EQ(j->RecordRows().size(), 1);
}

TEST_F(DataFormTest, PictureModeAndSaveAsCopies) {
  QImage img(64, 48, QImage::Format_RGB32);
  img.fill(Qt::red);
  const QString path = dir.filePath("cam.JPG");
  // The upper-case extension still makes KindOf choose Picture.
  ASSERT_TRUE(img.save(path, "JPG"));
  ASSERT_EQ(TDataForm::KindOf(path), TDataForm::Picture);
  auto f = Open(path);
  EXPECT_TRUE(f->PictureShown());
  EXPECT_EQ(f->PictureImage().size(), QSize(64, 48));
  ui.saveName = dir.filePath("copy.jpg");
  // Save As copies the bytes unchanged and moves the title and file name to the copy.
  f->SaveFileAs();
  EXPECT_EQ(ztTest::ReadFile(ui.saveName), ztTest::ReadFile(path));
  EXPECT_EQ(f->windowTitle(), ui.saveName);
  EXPECT_EQ(f->FileName(), ui.saveName);
  EXPECT_FALSE(f->Modified());
  f->SaveFile();  // nothing for pictures
  EXPECT_TRUE(ui.questions.isEmpty());

  // Bytes that are no JPEG still show the picture page, with a message.
  auto bad = Open(Write("broken.jpg", "not a jpeg"));
  EXPECT_TRUE(bad->PictureShown());
  ASSERT_FALSE(ui.messages.isEmpty());
  EXPECT_TRUE(ui.messages.last().startsWith("Cannot show the picture"));
}

// Wall-clock times across the autumn change (02:00-03:00 twice in Berlin)
// chart in file order, evenly spaced, labelled as written.
TEST_F(DataFormTest, LogAcrossADaylightSavingChange) {
  // TZ is saved here and restored at the end; tzset makes the C library read the changed variable.
  QByteArray tz = qgetenv("TZ");
  qputenv("TZ", "Europe/Berlin");
  tzset();
  QByteArray text = "L;T;Temp;C\r\n";
  for (int i = 0; i <= 12; ++i) {
    // Thirteen samples ten minutes apart from 01:00:00 to 03:00:00; for example i = 6 gives hour 1
    // + 60/60 = 2 and minute 0.
    text += QString::asprintf("D;241027%02d%02d00;T;%d\r\n", 1 + (i * 10) / 60, (i * 10) % 60, i).toLatin1();
  }
  auto f = Open(Write("dst.txt", text));
  ASSERT_EQ(f->Series().size(), 1);
  QLineSeries* s = f->Series()[0];
  ASSERT_EQ(s->count(), 13);
  // Every step is exactly ten minutes in days (10/1440), so the repeated hour neither folds back
  // nor opens a gap.
  for (int i = 1; i < 13; ++i) EXPECT_NEAR(s->at(i).x() - s->at(i - 1).x(), 10.0 / 1440.0, 1e-9);
  auto* axis = static_cast<QCategoryAxis*>(f->Chart()->axes(Qt::Horizontal).first());
  QStringList labels = axis->categoriesLabels();
  ASSERT_FALSE(labels.isEmpty());
  EXPECT_TRUE(labels.contains("02:30:00<br>27-Oct-24") || labels.contains("02:00:00<br>27-Oct-24"))
      << labels.join("|").toStdString();
  // Each label holds the date exactly once, under its time.
  for (const QString& l : labels) EXPECT_EQ(l.count("27-Oct-24"), 1);
  if (tz.isNull()) qunsetenv("TZ");
  else qputenv("TZ", tz);
  tzset();
}

// The time labels (time over date) stay whole however long the log, however
// wide the window and the legend: the chart cuts a label that does not fit
// its share of the plot width ("14:0...").
TEST_F(DataFormTest, TimeLabelsStayWhole) {
  // The long parameter name makes a wide legend, leaving less plot width for the labels.
  QByteArray text = "L;T;Temperature in the north-east corner of the hall;C\r\n";
  // A record every third day at 12:34:56 across 400 days, 134 records in all, so the axis spans
  // more than a year.
  for (int d = 0; d < 400; d += 3) {
    const QDate day = QDate(2023, 1, 1).addDays(d);
    text += QString::asprintf("D;%02d%02d%02d123456;T;%d\r\n", day.year() % 100, day.month(), day.day(), d % 17)
                .toLatin1();
  }
  auto f = Open(Write("year.txt", text));
  f->show();
  for (QSize size : {QSize(800, 600), QSize(1000, 700), QSize(640, 480), QSize(1600, 900)}) {
    SCOPED_TRACE(size.width());
    f->resize(size);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // Grabbing lays the chart out as drawn, so the scene holds the labels as they would be shown.
    f->grab();  // lays the chart out as it is drawn
    int timeLabels = 0;
    for (QGraphicsItem* item : f->Chart()->scene()->items()) {
      auto* t = dynamic_cast<QGraphicsTextItem*>(item);
      if (!t || !t->isVisible()) continue;
      const QString plain = t->toPlainText();
      if (!QRegularExpression("^\\d\\d:").match(plain).hasMatch()) continue;  // not a time label
      // The whole label must be time, a space and the date; a label cut to "14:0..." fails this
      // match.
      EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\s\\d+-\\w\\w\\w-\\d\\d$").match(plain).hasMatch())
          << plain.toStdString();
      ++timeLabels;
    }
    EXPECT_GE(timeLabels, 2);
  }
}

// A large log loads on a worker thread with progress and draws a thinned chart.
TEST_F(DataFormTest, LargeLogLoadsInTheBackground) {
  const QString path = dir.filePath("big.txt");
  // The generator script writes a native log of 120000 records; the run may take up to 120 s.
  const ztTest::RunResult gen =
      ztTest::Run(ztTest::Python3(), {QStringLiteral(ZT_TEST_PEERS_DIR "/../tools/log_gen.py"), "native", "120000", path},
                  QByteArray(), 120000);
  ASSERT_TRUE(gen.finished);
  ASSERT_EQ(gen.exitCode, 0) << gen.err.constData();
  ASSERT_GT(QFileInfo(path).size(), 4 * 1024 * 1024);
  QMdiArea area;
  TDataForm* f = TDataForm::Open(&area, TDataForm::KindOf(path), path, &host);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->IsLoading());
  ASSERT_TRUE(f->WaitLoaded(120000));
  EXPECT_TRUE(f->ChartPageShown());
  ASSERT_EQ(f->Series().size(), 7);
  EXPECT_EQ(f->RecordRows().size(), 120000 + 120);
  // The drawn series are thinned below 10000 points, while the form's data keeps more than 100000
  // points for the first parameter.
  for (QLineSeries* s : f->Series()) EXPECT_LT(s->count(), 10000);
  EXPECT_GT(f->Data().PointCount(0), 100000);
  EXPECT_EQ(area.subWindowList().size(), 1);
  // Opening the same path again in the same area returns nullptr; the area still has its single
  // window.
  EXPECT_EQ(TDataForm::Open(&area, 0, path, &host), nullptr);
}

// What is no regular file is refused before it is opened: a FIFO would
// block the window, a device never end. Nothing is read, nothing charted.
TEST_F(DataFormTest, NoRegularFileIsRefusedUnread) {
  // A FIFO for each of the four kinds, two devices and a folder: none of them may be read.
  QStringList fifos;
  for (const char* name : {"pipe.txt", "pipe.csv", "pipe.json", "pipe.jpg"}) {
    fifos << dir.filePath(name);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifos.last()).constData(), 0600), 0);
  }
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.txt"));
  struct Case {
    int kind;
    QString path;
  } cases[] = {{TDataForm::NativeLog, fifos[0]},           {TDataForm::CsvLog, fifos[1]},
               {TDataForm::JsonLog, fifos[2]},             {TDataForm::Picture, fifos[3]},
               {TDataForm::NativeLog, "/dev/zero"},        {TDataForm::CsvLog, "/dev/urandom"},
               {TDataForm::NativeLog, dir.filePath("folder.txt")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    ui.messages.clear();
    TDataForm f(c.kind, c.path, &host);
    // Loading ends at once because nothing is opened; exactly one message names the path and gives
    // the reason.
    ASSERT_TRUE(f.WaitLoaded(10000));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages[0].contains(c.path)) << ui.messages[0].toStdString();
    EXPECT_TRUE(ui.messages[0].endsWith("it is not a regular file")) << ui.messages[0].toStdString();
    EXPECT_TRUE(f.Series().isEmpty());
    EXPECT_FALSE(f.ChartPageShown());
    // Pictures have no data text to check.
    if (c.kind != TDataForm::Picture) EXPECT_TRUE(f.Memo()->toPlainText().isEmpty());
  }
}

// A line longer than the Data page shows well is cut there; the page is then
// read-only, and saving elsewhere writes the file's own bytes, not the cut
// text.
TEST_F(DataFormTest, OverLongLineIsCutOnTheDataPageAndNothingIsLost) {
  // A line of 200000 characters between a short first and last line.
  QByteArray text = "Name;Unit\r\n" + QByteArray(200000, 'x') + "\r\nlast line\r\n";
  const QString path = Write("long.csv", text);
  auto f = Open(path);
  EXPECT_EQ(f->Pages()->currentIndex(), 1);
  QPlainTextEdit* memo = f->Memo();
  const QStringList lines = memo->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "Name;Unit");
  // The long line shows cut to 16 KiB, and the form makes the text read-only and says it cannot be
  // edited.
  EXPECT_EQ(lines[1], QString(16 * 1024, 'x'));
  EXPECT_EQ(lines[2], "last line");
  EXPECT_TRUE(memo->isReadOnly());
  ASSERT_FALSE(ui.messages.isEmpty());
  EXPECT_TRUE(ui.messages.last().contains("cannot be edited")) << ui.messages.last().toStdString();
  EXPECT_EQ(memo->font().pixelSize(), 19);

  ui.saveName = dir.filePath("copy.csv");
  f->SaveFileAs();
  // The copy holds the file's own bytes, the long line whole.
  EXPECT_EQ(ztTest::ReadFile(dir.filePath("copy.csv")), text);
  EXPECT_FALSE(f->Modified());
}

TEST(ChartThinning, ValueAxisRangeOfTheShownSeries) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<ztValueSpan> spans;
    double lo, hi;
  } cases[] = {
      {{{0, 100}}, -2, 102},
      {{{0, 100}, {1000, 2000, false}}, -2, 102},          // the hidden one counts no more
      {{{0, 100, false}, {1000, 2000}}, 980, 2020},
      {{{-50, 50}, {0, 150}}, -54, 154},
      {{{5, 5}}, 3.96, 6.04},                              // flat: 1 each way, then 2 %
      {{{0, 100, false}}, -0.02, 1.02},                     // none shown: about 0 to 1
      {{}, -0.02, 1.02},
      {{{inf, -inf}, {1, 3}}, 0.96, 3.04},                 // a series without values
  };
  for (const Case& c : cases) {
    const auto [lo, hi] = ztValueAxisRange(c.spans);
    EXPECT_NEAR(lo, c.lo, 1e-9) << c.spans.size();
    EXPECT_NEAR(hi, c.hi, 1e-9) << c.spans.size();
  }
}

TEST(ChartThinning, KeepsPeaksAndOrder) {
  QList<QPointF> pts;
  // Values repeat 0 to 9 except one peak of 1000 and one dip of -1000, which thinning must keep,
  // together with the first and last points and a rising x.
  for (int i = 0; i < 100000; ++i) pts.append(QPointF(i, i == 31234 ? 1000.0 : (i == 77777 ? -1000.0 : i % 10)));
  QList<QPointF> thin = ztThinPoints(pts, 0, 99999, 500);
  EXPECT_LE(thin.size(), 2000);
  bool hi = false, lo = false, ordered = true;
  for (int i = 0; i < thin.size(); ++i) {
    hi = hi || thin[i].y() == 1000.0;
    lo = lo || thin[i].y() == -1000.0;
    if (i) ordered = ordered && thin[i].x() > thin[i - 1].x();
  }
  EXPECT_TRUE(hi && lo && ordered);
  EXPECT_EQ(thin.first(), pts.first());
  EXPECT_EQ(thin.last(), pts.last());
  // A zoomed range keeps its points and one neighbour on each side.
  QList<QPointF> zoom = ztThinPoints(pts, 100.5, 110.5, 500);
  EXPECT_EQ(zoom.size(), 12);
  EXPECT_EQ(zoom.first().x(), 100);
  EXPECT_EQ(zoom.last().x(), 111);
}

TEST(ChartThinning, TimeTicksOnWholeSteps) {
  const double day = ParseCompactTimestamp("241214000000");
  // From day + 0.1 to day + 0.6, that is 02:24 to 14:24, ticks fall on whole two-hour steps, so
  // the first is 04:00; at most 9 ticks for the 8 asked.
  std::vector<double> t = ztTimeTicks(day + 0.1, day + 0.6, 8);
  ASSERT_FALSE(t.empty());
  EXPECT_LE(t.size(), 9u);
  EXPECT_EQ(ztTimeLabel(t[0]), "04:00:00\n14-Dec-24");  // 12 hours in steps of 2
  for (size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], t[1] - t[0], 1e-9);
  // An empty range gives no ticks; labels write the day without a leading zero, as in "5-Jan-24".
  EXPECT_TRUE(ztTimeTicks(5, 5, 8).empty());
  EXPECT_EQ(ztTimeLabel(ParseCompactTimestamp("240105070809")), "07:08:09\n5-Jan-24");
}
