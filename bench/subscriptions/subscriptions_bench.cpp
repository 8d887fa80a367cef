// Reading subscription QR codes from large images, and the subscriptions page with 100
// subscriptions of 50 nodes each.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QVBoxLayout>

#include "engine_state_builders.h"
#include "pages/subscriptions_page.h"
#include "qr_test_images.h"
#include "screen_harness.h"
#include "services/qr_service.h"

namespace {

using namespace movaro;

// The link that every test image encodes.
const QString kLink = QStringLiteral("https://sub.example.com/api/v1/client?token=abc123");

void BM_DecodeLargePng(benchmark::State& state) {
  const QByteArray bytes =
      test_support::encoded(test_support::qrCanvas(kLink, 6000, 5000, 3000, Qt::white, QImage::Format_Grayscale8));
  for (auto _ : state) benchmark::DoNotOptimize(decodeSubscriptionQr(bytes));
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_DecodeLargePng)->Unit(benchmark::kMillisecond);

// A noisy, photo-like scene with the code somewhere in it.
void BM_DecodePhotoJpeg(benchmark::State& state) {
  QImage image = test_support::qrCanvas(kLink, 1800, 1350, 700, QColor(235, 232, 225), QImage::Format_RGB32);
  // A fixed seed gives the same noisy image on every run.
  QRandomGenerator random(7);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // Noise runs from -15 to 14. The (x + y) / 60 term darkens toward the bottom right, by up to
      // (1799 + 1349) / 60 = 52. Green and blue sit 4 and 10 below red, and std::clamp keeps each
      // one within 0 to 255.
      const int noise = int(random.bounded(30)) - 15;
      const int shade = std::clamp(qRed(row[x]) + noise - (x + y) / 60, 0, 255);
      row[x] = qRgb(shade, std::clamp(shade - 4, 0, 255), std::clamp(shade - 10, 0, 255));
    }
  }
  // JPEG at quality 85 adds compression artefacts to the noise.
  const QByteArray bytes = test_support::encoded(image, "JPEG", 85);
  for (auto _ : state) benchmark::DoNotOptimize(decodeSubscriptionQr(bytes));
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_DecodePhotoJpeg)->Unit(benchmark::kMillisecond);

EngineState pageState(int round) {
  // 100 subscriptions of 50 nodes. usedGb = (i * 7 + round) % 120 changes for every subscription
  // each round. It can pass totalGb: with i = 15 and round 0 it is 105.
  EngineState state = test::engineStateOf(100, 50);
  for (int i = 0; i < state.subscriptions.size(); ++i) {
    state.subscriptions[i].usedGb = (i * 7 + round) % 120;
    state.subscriptions[i].totalGb = 100;
  }
  return state;
}

struct Window {
  // The state is set before the page is built, so the first build already shows all 100
  // subscriptions. The page sits in a resizable scroll area, and settle runs after show.
  Window() {
    h.engine.setState(pageState(0));
    auto* layout = new QVBoxLayout(&h.window);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    page = new SubscriptionsPage(*h.controller, LayoutProfile{MovaroPlatform::macos, 1040, 720}, {}, {});
    scroll->setWidget(page);
    layout->addWidget(scroll);
    h.window.resize(1040, 720);
    h.window.show();
    h.settle();
  }
  test::ScreenHarness h;
  SubscriptionsPage* page;
};

void BM_PageBuild(benchmark::State& state) {
  for (auto _ : state) {
    // A whole window is built and torn down each round, so its destruction is timed too.
    Window w;
    benchmark::DoNotOptimize(w.page);
  }
}
BENCHMARK(BM_PageBuild)->Unit(benchmark::kMillisecond);

// A new state for every subscription: the controller's mapping, one rebuild and the repaint. Making
// the scripted engine's state is left out.
void BM_PageUpdate(benchmark::State& state) {
  Window w;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EngineState next = pageState(++round);
    state.ResumeTiming();
    w.h.engine.setState(std::move(next));
    w.h.settle();
    // repaint() paints at once rather than scheduling it, so the paint falls inside the timed
    // round.
    w.h.window.repaint();
  }
}
BENCHMARK(BM_PageUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
