#pragma once
#include "tools/ChartThinning.h"
#include "tools/LogData.h"
#include "tools/LogReaders.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>
#include <thread>

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QMdiArea;
class QPlainTextEdit;
class QProgressBar;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QCategoryAxis;
class QValueAxis;

// What the viewer asks of the window that holds it (the main window).
class ztDataFormHost {
 public:
  virtual ~ztDataFormHost() = default;
  // The viewer's state changed (Modified, after a save): recompute the commands.
  virtual void UpdateControls(QWidget* sender) = 0;
  // The viewer closes: bring the window active before it to the front.
  virtual void ActivatePrevious(QWidget* closing) = 0;
};

// The log data viewer: one log file (native text, CSV or JSON) as a chart
// and as editable text, or one camera picture. A multiple-document child.
class TDataForm : public QWidget {
  Q_OBJECT
 public:
  enum Kind { NativeLog = 0x101, CsvLog = 0x102, JsonLog = 0x103, Picture = 0x201 };

  // Creates the viewer and starts loading the file. host may be null.
  TDataForm(int fileKind, const QString& fileName, ztDataFormHost* host = nullptr, QWidget* parent = nullptr);
  ~TDataForm() override;

  // The one entry for the main window's open-file dispatch: a viewer for the
  // file, added to the area (deleted when closed), shown and made active.
  // nullptr for a kind the viewer does not show.
  static TDataForm* Open(QMdiArea* area, int fileKind, const QString& fileName, ztDataFormHost* host);
  // The kind for a file name by its extension ignoring case; 0 for none.
  static int KindOf(const QString& fileName);

  int FileKind() const { return fileKind_; }
  bool Modified() const { return modified_; }
  bool ChartBuilt() const { return chartBuilt_; }
  QString FileName() const { return fileName_; }

  // The lists the payload encoder reads (valid once loading finished).
  const ztLogData& Data() const { return data_; }
  // The payload encoder builds against this: it refreshes the last-value
  // records kept here, one per parameter, released when the log is read again.
  ztLogData& Data() { return data_; }
  const std::vector<ztLastValue>& LastValues() const { return data_.LastValues; }
  const QList<QByteArray>& ParamCodes() const { return data_.ParamCodes; }
  const QList<QByteArray>& ParamNames() const { return data_.ParamNames; }
  const QList<QByteArray>& ParamUnits() const { return data_.ParamUnits; }
  const ztRecordRows& RecordRows() const { return data_.RecordRows; }
  const QByteArray& StationName() const { return data_.StationName; }
  const QByteArray& Model() const { return data_.Model; }
  const QByteArray& SerialNumber() const { return data_.SerialNumber; }
  const QByteArray& Firmware() const { return data_.Firmware; }

  // Save ("&Save") and Save As ("Save &As...") of the main window.
  void SaveFile();
  void SaveFileAs();
  // The question closing asks about unsaved edits (a Yes saves), without
  // closing: the main window's Exit asks every window before it closes any.
  // False when cancelled or the save failed; after a No the viewer closes
  // without asking again, until AskAgainBeforeClose().
  bool AskBeforeClose();
  void AskAgainBeforeClose() { closeUnsaved_ = false; }

  // Loading or re-parsing runs on a worker thread for large files.
  bool IsLoading() const { return job_ != nullptr; }
  // Processes events until loading finished or the time ran out (tests,
  // benchmark). True when loaded.
  bool WaitLoaded(int timeoutMs);

  // For tests and the main window.
  QChart* Chart() const { return chart_; }
  QPlainTextEdit* Memo() const;  // fills the memo first
  QTabWidget* Pages() const { return pages_; }
  bool ChartPageShown() const;
  bool PictureShown() const;
  const QImage& PictureImage() const { return picture_; }
  void ShowChartPage();
  void ShowDataPage();
  QList<QLineSeries*> Series() const;
  // Visible x range of the chart (date-time values in days).
  double AxisMin() const;
  double AxisMax() const;

 signals:
  void Loaded(bool charted);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Job;
  struct MemoFill;
  void FormCreate();
  void ParseData(bool fromMemo);
  void PollJob();
  void FinishJob();
  void BuildChart();
  void RedrawSeries();
  void UpdateValueAxis();
  void UpdateTimeAxis();
  int TimeLabelWidth();
  void PageControlChange(int index);
  void DataMemoChange();
  void FillMemo();
  void FillMemoStep();
  QByteArray MemoBytes() const;
  bool WriteText(const QString& path, QString* error);

  int fileKind_;
  bool modified_ = false;
  bool closeUnsaved_ = false;  // the user said No to saving at close
  bool chartBuilt_ = false;
  QString fileName_;
  ztLogData data_;
  ztDataFormHost* host_;

  QStackedWidget* stack_;
  QWidget* loadingPage_;
  QProgressBar* progress_;
  QTabWidget* pages_;
  QChartView* chartView_;
  QChart* chart_;
  QCategoryAxis* axisX_;
  QValueAxis* axisY_;
  QPlainTextEdit* memo_;
  class ztPictureView* pictureView_;
  QImage picture_;
  QTimer* pollTimer_;

  std::unique_ptr<Job> job_;
  std::unique_ptr<MemoFill> memoFill_;
  bool refused_ = false;   // the file is no regular file: nothing was read
  bool linesCut_ = false;  // the memo shows over-long lines cut
  bool firstLoad_ = true;
  bool memoFilled_ = false;
  bool fillingMemo_ = false;
  bool axisBusy_ = false;
  QByteArray lineEnd_ = "\r\n";
  int timeLabelWidth_ = 0;
  double tickedPlotWidth_ = -1;
  std::vector<ztValueSpan> valueSpans_;  // per series, parallel to the values
};
