// The diagnostic log sheet with a long log (400 lines of 2,000 characters): opening it until the
// text is shown, and pressing Copy until the button says so.
#include <benchmark/benchmark.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>
#include <QPointer>

#include "app/diagnostic_log_view.h"
#include "screen_harness.h"
#include "ui/movaro_sheet.h"

namespace {

using namespace movaro;

QString longLog() {
  QStringList lines;
  for (int i = 0; i < 400; ++i) {
    QString line = QStringLiteral("12:%1:%2 ").arg(i / 60, 2, 10, QLatin1Char('0')).arg(i % 60, 2, 10, QLatin1Char('0'));
    while (line.size() < 2000) line += QStringLiteral("outbound proxy-%1 dial tcp 127.0.0.1:%2 ok; ").arg(i).arg(1000 + line.size());
    line.truncate(2000);
    lines << line;
  }
  return lines.join(QLatin1Char('\n'));
}

struct Window {
  Window() {
    h.window.resize(1040, 720);
    h.window.show();
    h.settle();
  }
  // Opens the sheet and shows the log in it.
  DiagnosticLogView* open(const QString& log) {
    // As the shell opens it: a titled sheet with the warning as its description.
    MovaroSheetOptions options;
    options.description = QStringLiteral("May contain server addresses and domains — review it before sending it to anyone.");
    MovaroSheet* sheet = MovaroSheet::open(&h.window, new DiagnosticLogView(*h.controller),
                                           LayoutProfile{MovaroPlatform::macos, 1040, 720},
                                           QStringLiteral("Diagnostic log"), std::move(options));
    h.settle();
    h.engine.completeDiagnosticText(log);
    h.settle();
    QApplication::processEvents();
    return static_cast<DiagnosticLogView*>(sheet->content());
  }
  void close(DiagnosticLogView* view) {
    if (MovaroSheet* sheet = MovaroSheet::enclosing(view)) sheet->dismiss();
    h.settle();
  }
  test::ScreenHarness h;
};

void BM_OpenLongLog(benchmark::State& state) {
  const QString log = longLog();
  Window w;
  for (auto _ : state) {
    DiagnosticLogView* view = w.open(log);
    benchmark::DoNotOptimize(view);
    state.PauseTiming();
    w.close(view);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenLongLog)->Unit(benchmark::kMillisecond);

// From the press to the button saying "Copied", painted.
void BM_CopyLongLog(benchmark::State& state) {
  const QString log = longLog();
  Window w;
  for (auto _ : state) {
    state.PauseTiming();
    DiagnosticLogView* view = w.open(log);
    state.ResumeTiming();
    view->copy();
    w.h.settle();
    w.h.window.repaint();
    state.PauseTiming();
    w.close(view);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyLongLog)->Unit(benchmark::kMillisecond);

// For comparison: a plain text view laying out the same text at the sheet's text width.
void BM_PlainTextViewReference(benchmark::State& state) {
  const QString log = longLog();
  for (auto _ : state) {
    QPlainTextEdit view;
    view.setReadOnly(true);
    view.setFrameShape(QFrame::NoFrame);
    view.resize(446, 600);
    view.show();
    view.setPlainText(log);
    // Every paragraph laid out, as the sheet needs for the text's full height.
    QAbstractTextDocumentLayout* layout = view.document()->documentLayout();
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) {
      benchmark::DoNotOptimize(layout->blockBoundingRect(b).height());
    }
    QApplication::processEvents();
  }
}
BENCHMARK(BM_PlainTextViewReference)->Unit(benchmark::kMillisecond);

}  // namespace
