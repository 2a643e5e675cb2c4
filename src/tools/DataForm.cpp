/*
 * Shows one log file as a chart of its series plus an editable Data page of its text, or shows a
 * JPEG as a scaled picture. Loading goes through a Job: ParseData fills it and either runs it in
 * place for small files or starts a worker thread that PollJob watches on a timer, and FinishJob
 * then takes the job's data and rebuilds the chart. The Data page is filled lazily in slices.
 * Saving writes that text back with the file's own line ends, or copies the file's bytes when the
 * text was never shown or was cut.
 */
#include "tools/DataForm.h"

#include "common/DateTimeStr2Double.h"
#include "common/RegularFile.h"
#include "common/TextUtil.h"
#include "tools/ChartThinning.h"
#include "tools/JsonPathReader.h"
#include "ui/UiHost.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGraphicsTextItem>
#include <QImageReader>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPointer>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <unistd.h>

namespace {

// Files below this size load on the spot (a few milliseconds); larger ones
// on a worker thread with a progress bar, so the window stays responsive.
constexpr qint64 kSyncLoadBytes = 256 * 1024;
// The memo receives the file in slices of about this size, one per event.
constexpr qsizetype kMemoSlice = 64 * 1024;
// The longest line the memo shows; longer ones are cut (a line of megabytes
// takes the text layout minutes).
constexpr qsizetype kMaxMemoLine = 16 * 1024;

const QColor kSeriesColours[8] = {QColor(0x75, 0x70, 0xB3), QColor(0xE7, 0x29, 0x8A), QColor(0x66, 0xA6, 0x1E),
                                  QColor(0x1B, 0x9E, 0x77), QColor(0xD9, 0x5F, 0x02), QColor(0xE6, 0xAB, 0x02),
                                  QColor(0xA6, 0x76, 0x1D), QColor(0x66, 0x66, 0x66)};

QString OneLine(QString s) { return s.replace('\n', ' '); }

// The shown file, opened only when it is a regular file.
bool OpenShownFile(const QString& path, QFile& file, QString* error) {
  // Reports a reason through error when one is given; on success QFile takes the descriptor with
  // AutoCloseHandle and closes it itself.
  int fd = ztOpenRegularFile(path, -1, nullptr, error);
  return fd >= 0 && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
}

bool ReadWholeFile(const QString& path, QByteArray* bytes, QString* error) {
  QFile f;
  if (!OpenShownFile(path, f, error)) return false;
  *bytes = f.readAll();
  return true;
}

}  // namespace

// The camera picture, centred and scaled to the page keeping its proportions.
class ztPictureView : public QWidget {
 public:
  explicit ztPictureView(QWidget* parent) : QWidget(parent) { setAutoFillBackground(true); }
  void SetImage(const QImage& image) {
    image_ = image;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Scales to the largest size that fits the widget at the image's aspect ratio, then centres
    // that rectangle; a null image leaves only the filled background.
    QSize s = image_.size().scaled(size(), Qt::KeepAspectRatio);
    QRect r(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
    p.drawImage(r, image_);
  }

 private:
  QImage image_;
};

// Holds everything one load needs and produces. The worker thread writes data, ok, error and
// lineEnd, and the GUI thread reads them only after finished is set and the thread has been
// joined.
struct TDataForm::Job {
  ztLogProgress progress;
  std::thread thread;
  // Set last in Run; PollJob and WaitLoaded test it from the GUI thread.
  std::atomic<bool> finished{false};
  ztLogData data;
  QByteArray text;
  int fd = -1;  // the file, checked and opened; the job closes it
  QString fileName;
  int kind = 0;
  bool ok = false;
  QString error;
  QByteArray lineEnd;

  ~Job() {
    if (fd >= 0) ::close(fd);
  }

  void Run() {
    if (kind == JsonLog) {
      std::FILE* f = ::fdopen(fd, "rb");
      if (f) {
        // fdopen now owns the descriptor, so fd is cleared to keep the destructor from closing it
        // a second time.
        fd = -1;
        ztJsonStream s(f);
        ok = ReadJsonLog(s, data, &progress);
        std::fclose(f);
      }
    } else {
      QFile f;
      std::unique_ptr<ztLineSource> lines;
      if (fd >= 0) {
        f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        // QFile owns the descriptor from here on, so fd is cleared for the same reason.
        fd = -1;
        // Saving writes the lines back with the file's own line end.
        QByteArray head = f.peek(1 << 16);
        // Only the first 64 KiB are peeked, without consuming them. A file with no newline there
        // leaves lineEnd empty, and FinishJob then keeps the form's current line end.
        qsizetype nl = head.indexOf('\n');
        if (nl >= 0) lineEnd = (nl > 0 && head[nl - 1] == '\r') ? "\r\n" : "\n";
        lines = std::make_unique<ztLineSource>(&f);
        lines->SetCancel(&progress.cancel);
      } else {
        // With no descriptor, the lines come from the memo text that ParseData copied into text.
        lines = std::make_unique<ztLineSource>(text);
      }
      // Any kind other than NativeLog that reaches this branch is read as CSV.
      ok = kind == NativeLog ? ReadNativeLog(*lines, data, &error, &progress)
                             : ReadCsvLog(*lines, data, &error, &progress);
      lines.reset();
      // Frees the copy of the memo text before the GUI thread picks up the result.
      text = QByteArray();
    }
    finished = true;
  }
};

// Builds a stack of three pages (the loading progress, the Chart and Data tabs, and the picture),
// then starts loading through FormCreate.
TDataForm::TDataForm(int fileKind, const QString& fileName, ztDataFormHost* host, QWidget* parent)
    : QWidget(parent), fileKind_(fileKind), fileName_(fileName), host_(host) {
  setWindowTitle(QStringLiteral("Log  file"));
  resize(800, 600);

  stack_ = new QStackedWidget(this);
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(stack_);

  loadingPage_ = new QWidget;
  auto* ll = new QVBoxLayout(loadingPage_);
  ll->addStretch();
  ll->addWidget(new QLabel(QStringLiteral("Reading %1 ...").arg(QFileInfo(fileName).fileName())), 0,
                Qt::AlignHCenter);
  progress_ = new QProgressBar;
  // The range matches progress.permille, which counts thousandths.
  progress_->setRange(0, 1000);
  progress_->setMaximumWidth(400);
  ll->addWidget(progress_, 0, Qt::AlignHCenter);
  ll->addStretch();
  stack_->addWidget(loadingPage_);

  pages_ = new QTabWidget;
  pages_->setTabPosition(QTabWidget::South);
  QFont bold = pages_->tabBar()->font();
  bold.setBold(true);
  pages_->tabBar()->setFont(bold);
  pages_->setStyleSheet(QStringLiteral("QTabBar::tab { height: 32px; }"));

  chart_ = new QChart;
  chart_->legend()->setAlignment(Qt::AlignRight);
  chart_->setMargins(QMargins(4, 2, 4, 6));
  axisX_ = new QCategoryAxis;
  axisX_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  axisY_ = new QValueAxis;
  chart_->addAxis(axisX_, Qt::AlignBottom);
  chart_->addAxis(axisY_, Qt::AlignLeft);
  // Zooming with the rubber band changes the x range, so the series are thinned again and the
  // ticks redone, except while axisBusy_ marks a range set by this code.
  connect(axisX_, &QValueAxis::rangeChanged, this, [this] {
    if (axisBusy_) return;
    RedrawSeries();
    UpdateTimeAxis();
  });
  // A new plot width (the window resized, a legend of other width) needs
  // another number of ticks for the labels to stay whole.
  connect(chart_, &QChart::plotAreaChanged, this, [this](const QRectF& r) {
    if (axisBusy_ || std::abs(r.width() - tickedPlotWidth_) < 1) return;
    // Deferred to the next event so the layout has settled; the width is checked again at that
    // point.
    QTimer::singleShot(0, this, [this] {
      if (!axisBusy_ && std::abs(chart_->plotArea().width() - tickedPlotWidth_) >= 1) UpdateTimeAxis();
    });
  });
  chartView_ = new QChartView(chart_);
  chartView_->setRenderHint(QPainter::Antialiasing, false);
  chartView_->setRubberBand(QChartView::HorizontalRubberBand);
  pages_->addTab(chartView_, QStringLiteral("Chart"));

  memo_ = new QPlainTextEdit;
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(19);
  memo_->setFont(mono);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  connect(memo_, &QPlainTextEdit::textChanged, this, &TDataForm::DataMemoChange);
  pages_->addTab(memo_, QStringLiteral("Data"));
  connect(pages_, &QTabWidget::currentChanged, this, &TDataForm::PageControlChange);
  stack_->addWidget(pages_);

  // Created without a parent; adding it to the stack reparents it.
  pictureView_ = new ztPictureView(nullptr);
  pictureView_->setBackgroundRole(QPalette::Dark);
  stack_->addWidget(pictureView_);

  pollTimer_ = new QTimer(this);
  // Every 30 ms the timer copies the worker's progress to the bar and finishes the job once it is
  // done.
  pollTimer_->setInterval(30);
  connect(pollTimer_, &QTimer::timeout, this, &TDataForm::PollJob);

  FormCreate();
}

// Cancels and joins a running worker, because the worker holds a raw pointer to the Job and must
// not outlive it.
TDataForm::~TDataForm() {
  if (job_) {
    job_->progress.cancel = true;
    if (job_->thread.joinable()) job_->thread.join();
  }
}

// Maps the extension, case-insensitively, to a kind; anything else gives 0, which Open refuses.
int TDataForm::KindOf(const QString& fileName) {
  const QString ext = QFileInfo(fileName).suffix().toLower();
  if (ext == "txt") return NativeLog;
  if (ext == "csv") return CsvLog;
  if (ext == "jsn" || ext == "json") return JsonLog;
  if (ext == "jpg" || ext == "jpeg") return Picture;
  return 0;
}

TDataForm* TDataForm::Open(QMdiArea* area, int fileKind, const QString& fileName, ztDataFormHost* host) {
  if (fileKind != NativeLog && fileKind != CsvLog && fileKind != JsonLog && fileKind != Picture) return nullptr;
  auto* form = new TDataForm(fileKind, fileName, host);
  // The form and its sub window both delete themselves on close.
  form->setAttribute(Qt::WA_DeleteOnClose);
  if (area) {
    QMdiSubWindow* sub = area->addSubWindow(form);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->resize(800, 600);
    sub->show();
    area->setActiveSubWindow(sub);
  } else {
    form->show();
  }
  return form;
}

void TDataForm::FormCreate() {
  setWindowTitle(fileName_);
  if (fileKind_ == Picture) {
    QFile file;
    QString why;
    if (OpenShownFile(fileName_, file, &why)) {
      // The decoder goes by the extension, as for a file opened by name.
      QImageReader reader(&file, QFileInfo(fileName_).suffix().toLatin1());
      picture_ = reader.read();
      if (picture_.isNull()) why = reader.errorString();
    }
    // After the error, a picture that failed to load is still shown as an empty page.
    if (picture_.isNull()) ztUi().Error(this, QStringLiteral("Cannot show the picture %1: %2").arg(fileName_, why));
    pictureView_->SetImage(picture_);
    stack_->setCurrentWidget(pictureView_);
    // A picture has no later load, so the first-load switch is used up here.
    firstLoad_ = false;
    return;
  }
  ParseData(false);
}

// Starts a load unless one is already running. fromMemo reparses the Data page text instead of the
// file, except for JSON, which is always read from the file.
void TDataForm::ParseData(bool fromMemo) {
  if (job_) return;
  job_ = std::make_unique<Job>();
  job_->kind = fileKind_;
  job_->fileName = fileName_;
  // The identity texts stay until a reader sets them again.
  job_->data.StationName = data_.StationName;
  job_->data.Model = data_.Model;
  job_->data.SerialNumber = data_.SerialNumber;
  job_->data.Firmware = data_.Firmware;
  qint64 size = 0;
  if (fileKind_ != JsonLog && fromMemo) {
    job_->text = MemoBytes();
    size = job_->text.size();
  } else {
    // A FIFO or a device would block the open or never end: refused unread.
    QString why;
    // size receives the file size, which decides between loading in place and loading on the
    // thread.
    job_->fd = ztOpenRegularFile(fileName_, -1, &size, &why);
    if (job_->fd < 0) {
      // refused_ also keeps FillMemo and WriteText away from this file later.
      refused_ = true;
      job_->error = QStringLiteral("Cannot open %1: %2").arg(fileName_, why);
      // Marking the job finished sends it straight to FinishJob, which reports the error.
      job_->finished = true;
    }
  }
  // For example, a 100 KiB file, or any memo text under 256 KiB, is parsed in place, while a 1 MiB
  // file goes to the thread.
  if (job_->finished || size < kSyncLoadBytes) {
    if (!job_->finished) job_->Run();
    FinishJob();
    return;
  }
  progress_->setValue(0);
  // The first load shows the progress page; a reload keeps the tabs visible but disables them
  // until FinishJob.
  if (firstLoad_) stack_->setCurrentWidget(loadingPage_);
  else pages_->setEnabled(false);
  Job* j = job_.get();
  // The lambda holds a raw pointer; job_ keeps the Job alive until FinishJob, closeEvent or the
  // destructor joins the thread.
  j->thread = std::thread([j] { j->Run(); });
  pollTimer_->start();
}

void TDataForm::PollJob() {
  if (!job_) return;
  progress_->setValue(job_->progress.permille.load());
  if (job_->finished) FinishJob();
}

// Pumps events so the poll timer can run FinishJob; returns true once job_ is gone and false on
// timeout.
bool TDataForm::WaitLoaded(int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (job_ && t.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The short sleep keeps the wait from spinning while the worker is still running.
    if (job_ && !job_->finished) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !job_;
}

void TDataForm::FinishJob() {
  pollTimer_->stop();
  // Taking job_ first ends the poll and lets a new ParseData start while this result is handled.
  std::unique_ptr<Job> job = std::move(job_);
  if (job->thread.joinable()) job->thread.join();
  data_ = std::move(job->data);
  // Only a load from the file finds a line end; a memo reparse keeps the one found earlier.
  if (!job->lineEnd.isEmpty()) lineEnd_ = job->lineEnd;
  pages_->setEnabled(true);
  if (!job->error.isEmpty()) ztUi().Error(this, job->error);
  BuildChart();
  // A failed parse leaves chartBuilt_ as it was, so switching back to the Chart tab tries again.
  if (job->ok) chartBuilt_ = true;
  if (firstLoad_) {
    firstLoad_ = false;
    stack_->setCurrentWidget(pages_);
    // A file that never parsed hides the tabs and opens on the Data page, so its text can still be
    // seen and edited.
    pages_->tabBar()->setVisible(job->ok);
    if (job->ok) {
      pages_->setCurrentIndex(0);
    } else {
      pages_->setCurrentIndex(1);
      FillMemo();
    }
  }
  emit Loaded(job->ok);
}

void TDataForm::BuildChart() {
  // axisBusy_ silences the axis handlers while the series and ranges are replaced.
  axisBusy_ = true;
  chart_->removeAllSeries();
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  valueSpans_.assign(data_.Values.size(), ztValueSpan());
  for (size_t i = 0; i < data_.Values.size(); ++i) {
    auto* s = new QLineSeries;
    s->setName(ztText::FromWin1252(data_.Title(int(i))));
    chart_->addSeries(s);
    s->attachAxis(axisX_);
    s->attachAxis(axisY_);
    QPen pen = s->pen();
    pen.setWidth(2);
    // Series past the eighth keep the chart's own colour.
    if (i < 8) pen.setColor(kSeriesColours[i]);
    s->setPen(pen);
    connect(s, &QLineSeries::hovered, this, [this, s](const QPointF& p, bool state) {
      if (!state) {
        QToolTip::hideText();
        return;
      }
      QToolTip::showText(QCursor::pos(), QStringLiteral("%1\n%2\n%3")
                                             .arg(s->name(), OneLine(ztTimeLabel(p.x())))
                                             .arg(p.y(), 0, 'g', 10));
    });
    const ztSeriesValues& v = data_.Values[i];
    for (qsizetype k = 0; k < v.size(); ++k) {
      // Each value belongs to a record, and its x is that record's time.
      double x = data_.Times[v.record[k]], y = v.value[k];
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
      valueSpans_[i].Add(y);
    }
  }
  for (QLegendMarker* m : chart_->legend()->markers()) {
    connect(m, &QLegendMarker::clicked, this, [this, m] {
      QAbstractSeries* s = m->series();
      s->setVisible(!s->isVisible());
      UpdateValueAxis();
      // The legend hides the entry of a hidden series; keep it to be clicked again.
      m->setVisible(true);
      QTimer::singleShot(0, m, [m] { m->setVisible(true); });
      QColor c = m->labelBrush().color();
      // The label fades to 40 % opacity while its series is hidden.
      c.setAlphaF(s->isVisible() ? 1.0 : 0.4);
      m->setLabelBrush(c);
    });
  }
  // With no points at all, the axis spans the current day from midnight to midnight.
  if (!(xmax >= xmin)) {
    xmin = std::floor(ztDateTime::Now());
    xmax = xmin + 1;
  }
  // For example, a single point is widened by 30 s on each side, so the axis never has zero width.
  if (xmax - xmin < 1.0 / 86400.0) {
    xmin -= 30.0 / 86400.0;
    xmax += 30.0 / 86400.0;
  }
  UpdateValueAxis();
  axisX_->setRange(xmin, xmax);
  axisBusy_ = false;
  // Thinning and ticks run only after axisBusy_ is cleared, because the range handler stayed
  // silent during setRange.
  RedrawSeries();
  UpdateTimeAxis();
}

// The value axis follows the series shown (a hidden one no longer counts).
void TDataForm::UpdateValueAxis() {
  const QList<QAbstractSeries*> all = chart_->series();
  for (size_t i = 0; i < valueSpans_.size() && i < size_t(all.size()); ++i) {
    // Series and spans share indices, since BuildChart creates both in the same order.
    valueSpans_[i].shown = all[qsizetype(i)]->isVisible();
  }
  const auto [lo, hi] = ztValueAxisRange(valueSpans_);
  axisY_->setRange(lo, hi);
}

void TDataForm::RedrawSeries() {
  const QList<QAbstractSeries*> all = chart_->series();
  // Uses one bucket per pixel of the view's width, but at least 200, so each bucket draws at most
  // four points.
  const int buckets = std::max(200, chartView_->width());
  for (int i = 0; i < all.size() && size_t(i) < data_.Values.size(); ++i) {
    static_cast<QLineSeries*>(all[i])->replace(ztThinPoints(
        data_.PointCount(i), [this, i](qsizetype k) { return data_.Point(i, k); }, axisX_->min(), axisX_->max(),
        buckets));
  }
}

// A time label on the axis: the time over the date.
static QString AxisTimeLabel(double t) { return ztTimeLabel(t).replace(QLatin1Char('\n'), QLatin1String("<br>")); }

// The width is cached after the first measurement.
int TDataForm::TimeLabelWidth() {
  if (timeLabelWidth_ > 0) return timeLabelWidth_;
  // Measured as the chart measures its labels (a text item), widest month.
  QGraphicsTextItem probe;
  probe.setFont(axisX_->labelsFont());
  for (int month = 1; month <= 12; ++month) {
    // Measures the label of every month, because the month names differ in width.
    probe.setHtml(AxisTimeLabel(ztDateTime::FromDateAndTime(QDate(2000, month, 28), QTime(20, 8, 8))));
    timeLabelWidth_ = std::max(timeLabelWidth_, int(std::ceil(probe.boundingRect().width())));
  }
  return timeLabelWidth_;
}

// Rebuilds the category labels for the current range; axisBusy_ keeps rangeChanged from calling
// back into this method.
void TDataForm::UpdateTimeAxis() {
  axisBusy_ = true;
  const double min = axisX_->min(), max = axisX_->max();
  for (const QString& l : axisX_->categoriesLabels()) axisX_->remove(l);
  axisX_->setStartValue(min);
  // The chart gives each label the plot width over the number of ticks plus
  // one, less 4 px padding on both sides, and cuts a longer label
  // ("14:0..."): the most ticks whose labels fit.
  double plot = chart_->plotArea().width();
  // Before the chart is laid out, the plot width is estimated from the view's width.
  if (plot < 50) plot = chartView_->width() - 150;
  std::vector<double> ticks;
  for (int maxTicks = 12; maxTicks >= 1; --maxTicks) {
    ticks = ztTimeTicks(min, max, maxTicks);
    // For example, a 700 px plot with 60 px labels needs 700/(n+1) - 8 >= 62, so the loop stops at
    // the first maxTicks whose tick count n is at most 9. At maxTicks 1 it keeps whatever ticks it
    // got.
    if (plot / double(ticks.size() + 1) - 8 >= TimeLabelWidth() + 2) break;
  }
  for (double t : ticks) axisX_->append(AxisTimeLabel(t), t);
  axisX_->setRange(min, max);
  // Remembered so that plotAreaChanged redoes the ticks only when the width really changes.
  tickedPlotWidth_ = chart_->plotArea().width();
  axisBusy_ = false;
}

QList<QLineSeries*> TDataForm::Series() const {
  QList<QLineSeries*> out;
  for (QAbstractSeries* s : chart_->series()) out.append(static_cast<QLineSeries*>(s));
  return out;
}

double TDataForm::AxisMin() const { return axisX_->min(); }
double TDataForm::AxisMax() const { return axisX_->max(); }

bool TDataForm::ChartPageShown() const {
  // The chart counts as shown only while the tabs are visible, since a failed parse hides them.
  return stack_->currentWidget() == pages_ && pages_->currentIndex() == 0 && !pages_->tabBar()->isHidden();
}

bool TDataForm::PictureShown() const { return stack_->currentWidget() == pictureView_; }

void TDataForm::ShowChartPage() {
  if (!pages_->tabBar()->isHidden()) pages_->setCurrentIndex(0);
}

void TDataForm::ShowDataPage() { pages_->setCurrentIndex(1); }

// The Data tab fills the memo on its first visit; going back to the Chart tab after edits reparses
// the memo text.
void TDataForm::PageControlChange(int index) {
  if (index == 1) FillMemo();
  if (index == 0 && !chartBuilt_) ParseData(true);
}

// Only user edits on the visible Data page mark the file as modified; the slice-by-slice fill is
// ignored through fillingMemo_.
void TDataForm::DataMemoChange() {
  if (fillingMemo_) return;
  if (pages_->tabBar()->isHidden() || pages_->currentIndex() != 1) return;
  modified_ = true;
  chartBuilt_ = false;
  if (host_) host_->UpdateControls(this);
}

// The file on its way into the memo.
struct TDataForm::MemoFill {
  QFile file;
  QByteArray carry;  // the start of a line not ended yet
  bool skipping = false;  // passing over the rest of a cut line
  bool first = true;
};

void TDataForm::FillMemo() {
  // Runs once per form. memoFilled_ is set even when the file was refused or cannot be opened, and
  // the memo then stays empty.
  if (memoFilled_ || fileKind_ == Picture) return;
  memoFilled_ = true;
  if (refused_) return;
  auto fill = std::make_unique<MemoFill>();
  if (!OpenShownFile(fileName_, fill->file, nullptr)) return;
  memoFill_ = std::move(fill);
  // The file goes in slice by slice, one per event, read-only meanwhile.
  fillingMemo_ = true;
  memo_->setReadOnly(true);
  memo_->clear();
  FillMemoStep();
}

void TDataForm::FillMemoStep() {
  MemoFill* m = memoFill_.get();
  if (!m) return;
  QByteArray block = m->file.read(kMemoSlice);
  // Testing atEnd after the read saves an extra, empty step.
  const bool end = block.isEmpty() || m->file.atEnd();
  // The memo holds lines; a final line end is not a line of its own. A line
  // longer than the memo shows well is cut; the memo then stays read-only,
  // so that saving never writes the cut text back.
  QByteArray text;
  int lines = 0;
  auto addLine = [&] {
    if (m->carry.endsWith('\r')) m->carry.chop(1);
    if (lines++) text += '\n';
    text += m->carry;
    m->carry.clear();
  };
  qsizetype pos = 0;
  while (pos < block.size()) {
    qsizetype nl = block.indexOf('\n', pos);
    qsizetype stop = nl < 0 ? block.size() : nl;
    if (!m->skipping) {
      // Copies at most one character past the limit, which is enough to detect a cut without
      // holding the rest of a long line. For example, a 20000-character line keeps 16384
      // characters and skips the rest up to its newline, even across slices.
      m->carry.append(block.constData() + pos, std::min(stop - pos, kMaxMemoLine + 1 - m->carry.size()));
      if (m->carry.size() > kMaxMemoLine) {
        m->carry.truncate(kMaxMemoLine);
        m->skipping = true;
        linesCut_ = true;
      }
    }
    if (nl < 0) break;
    addLine();
    m->skipping = false;
    pos = nl + 1;
  }
  // A last line without a newline is added at the end; a trailing newline leaves carry empty, so
  // no empty line is added.
  if (end && !m->carry.isEmpty()) addLine();
  if (lines) {
    // The first slice replaces the text and later ones are appended. Each slice holds only whole
    // lines, so starting each appended slice on a new line is correct.
    if (m->first) memo_->setPlainText(ztText::FromWin1252(text));
    else memo_->appendPlainText(ztText::FromWin1252(text));
    m->first = false;
  }
  if (!end) {
    // Each slice waits for the next event, so the window stays responsive between slices.
    QTimer::singleShot(0, this, &TDataForm::FillMemoStep);
    return;
  }
  memoFill_.reset();
  fillingMemo_ = false;
  // The memo becomes editable only when no line was cut.
  memo_->setReadOnly(linesCut_);
  memo_->moveCursor(QTextCursor::Start);
  if (linesCut_) {
    ztUi().Information(this, QStringLiteral("Lines of %1 are longer than %2 characters: the Data page shows "
                                            "them cut and cannot be edited.")
                                 .arg(fileName_)
                                 .arg(kMaxMemoLine));
  }
}

// Fills the memo if needed and waits, pumping events, until every slice is in.
QPlainTextEdit* TDataForm::Memo() const {
  auto* self = const_cast<TDataForm*>(this);
  self->FillMemo();
  while (fillingMemo_) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return memo_;
}

// Converts back to Windows-1252 bytes, the reverse of the conversion used when filling the memo.
QByteArray TDataForm::MemoBytes() const { return ztText::ToWin1252(memo_->toPlainText()); }

bool TDataForm::WriteText(const QString& path, QString* error) {
  QByteArray bytes;
  if (memoFilled_ && !linesCut_ && !refused_) {
    while (fillingMemo_) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    bytes = MemoBytes();
    // For example, in a CRLF file the memo lines a and b are written as a\r\nb\r\n.
    if (lineEnd_ != "\n") bytes.replace("\n", lineEnd_);
    // An empty memo writes an empty file, with no line end.
    if (!bytes.isEmpty()) bytes += lineEnd_;
  } else if (!ReadWholeFile(fileName_, &bytes, error)) {
    // Never edited (or shown cut): the file's own bytes.
    return false;
  }
  return ztText::WriteFileAtomic(path, bytes, false, error);
}

void TDataForm::SaveFile() {
  // Only kinds whose value shifted right by 8 equals 1 are saved in place; any other kind returns
  // without asking.
  if ((fileKind_ >> 8) != 1) return;
  if (!ztUi().AskYesNo(this, QStringLiteral("Sure you want to save %1?").arg(fileName_))) return;
  QString error;
  if (!WriteText(fileName_, &error)) {
    ztUi().Error(this, QStringLiteral("Cannot save %1: %2").arg(fileName_, error));
    return;
  }
  modified_ = false;
  if (host_) host_->UpdateControls(this);
}

void TDataForm::SaveFileAs() {
  const QString ext = QFileInfo(fileName_).suffix();
  const QString pattern = ext.isEmpty() ? QStringLiteral("*") : QStringLiteral("*.") + ext;
  QString name = ztUi().SaveFileName(this, QStringLiteral("Save file as..."), fileName_,
                                     QStringLiteral("%1 (%1)").arg(pattern), ext);
  if (name.isEmpty()) return;
  QString error;
  bool ok;
  // Those kinds write the memo text; every other kind is copied byte for byte from the shown file.
  if ((fileKind_ >> 8) == 1) {
    ok = WriteText(name, &error);
    if (ok) modified_ = false;
  } else {
    QByteArray bytes;
    ok = ReadWholeFile(fileName_, &bytes, &error) && ztText::WriteFileAtomic(name, bytes, false, &error);
    if (!ok) modified_ = true;
  }
  if (!ok) {
    ztUi().Error(this, QStringLiteral("Cannot save %1: %2").arg(name, error));
  } else {
    // After a successful save, the form shows the new name and saves to it from then on.
    fileName_ = name;
    setWindowTitle(fileName_);
  }
  if (host_) host_->UpdateControls(this);
}

// Returns whether the close may go on. Answer 0 saves first, answer 1 closes unsaved and remembers
// that choice for later closes, and any other answer cancels.
bool TDataForm::AskBeforeClose() {
  if (!modified_ || closeUnsaved_) return true;
  switch (ztUi().AskYesNoCancel(this, QStringLiteral("Save changes to %1?").arg(fileName_))) {
    case 0: {
      QString error;
      if (!WriteText(fileName_, &error)) {
        ztUi().Error(this, QStringLiteral("Cannot save %1: %2").arg(fileName_, error));
        // A failed save keeps the window open.
        return false;
      }
      modified_ = false;
      return true;
    }
    case 1:
      closeUnsaved_ = true;
      return true;
    default:
      return false;
  }
}

void TDataForm::closeEvent(QCloseEvent* event) {
  if (!AskBeforeClose()) {
    event->ignore();
    return;
  }
  // Cancels and joins a running worker before the window goes; with job_ reset, a late PollJob
  // finds nothing to finish.
  if (job_) {
    job_->progress.cancel = true;
    if (job_->thread.joinable()) job_->thread.join();
    job_.reset();
    pollTimer_->stop();
  }
  event->accept();
  if (host_) host_->ActivatePrevious(this);
}
