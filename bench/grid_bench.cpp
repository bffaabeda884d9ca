// The photo grid at the catalogue's limit: 100,000 rows in view, scrolled 1,000 steps on the
// offscreen platform with a thumbnailer whose decodes finish at once, and appends of one scan
// batch to a catalogue of 100,000 files against appends to 1,000.
//
// Prints each scroll step's mean and 99th-percentile time as a ratio to a 16 ms frame (target
// mean ≤ 0.25, p99 ≤ 1.0) and the append time at 100,000 as a ratio to that at 1,000 (target
// ≤ 3: no full reset).
//
// An argument of "wheel", "pages" or "append" runs that part alone, for a profiler.

#include <QApplication>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "model_bench_environment.hpp"
#include "shared/diagnostics.hpp"
#include "ui/grid/grid_view_controller.hpp"
#include "ui/kit/application_theme.hpp"

namespace kestrune {
namespace {

using BenchClock = std::chrono::steady_clock;

// The main thread's own processor time: on a machine shared with other work, wall time also
// counts the time the thread waited for a processor.
double threadCpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double millisecondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

class AlwaysGranted final : public ThumbnailMediaAccess {
 public:
  bool isCurrent(MediaGeneration) override { return true; }
  Lease acquireShared(MediaGeneration) override {
    return Lease(&marker_, [](void*) {});
  }

 private:
  int marker_ = 0;
};

std::vector<SharedRecoveredFile> photos(std::int64_t count) {
  std::vector<SharedRecoveredFile> files;
  files.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) {
    RecoveredFile file;
    file.id = Uuid::random();
    file.index = n;
    file.ext = "jpg";
    file.deviceOffset = static_cast<std::uint64_t>(n) * 4096;
    file.size = 2'000'000 + static_cast<std::uint64_t>(n % 977) * 1000;
    files.push_back(std::make_shared<const RecoveredFile>(std::move(file)));
  }
  return files;
}

struct Grid {
  explicit Grid(const std::filesystem::path& data) {
    auto environment = catalogBenchEnvironment(main, data);
    Thumbnailer::Configuration configuration;
    configuration.mainExecutor = main;
    configuration.diskCache = std::shared_ptr<ThumbnailDiskCache>();
    thumbnailer = Thumbnailer::make(
        [](const DecodeRange&, std::string_view, std::int64_t, std::uint64_t) {
          DecodeClient::Bitmap bitmap{Bytes(128 * 96 * 4, 0x80), 128, 96, 128 * 4};
          return DecodeClient::ThumbnailOutcome::completed(std::move(bitmap), std::nullopt);
        },
        std::move(configuration));
    environment.thumbnailer = thumbnailer;
    model = AppModel::make(std::move(environment));
    thumbnailer->configure(std::make_shared<AlwaysGranted>(), MediaGeneration{1});
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    controller = new GridViewController(model, window.get());
    layout->addWidget(controller->collectionView());
    window->resize(1100, 760);
    window->show();
    turn();
  }
  ~Grid() {
    thumbnailer->cancelAllPending();
    window.reset();
  }
  void turn() {
    QCoreApplication::processEvents();
    main->runPending();
  }
  // `kept`: the leading records the list shares with the one before it, as the model's filter
  // publishes them with each list (all the old ones, for an append).
  void update(const std::vector<SharedRecoveredFile>& files, std::uint64_t revision, std::size_t kept = 0) {
    controller->update(files, {}, 0, revision, false, true, AppModel::DisplayedFilesLineage{revision, kept});
  }

  std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  std::shared_ptr<Thumbnailer> thumbnailer;
  std::shared_ptr<AppModel> model;
  std::unique_ptr<QWidget> window;
  GridViewController* controller = nullptr;
};

struct AppendTimes {
  double pass = 0;      // the update pass alone
  double withTurn = 0;  // and the next turn: the viewport publication and the repaint
  double passCpu = 0;   // the pass, in the main thread's processor time
};

// The median over `rounds` appends of 256 files to a list of `base`.
AppendTimes appendTimes(const std::filesystem::path& data, std::int64_t base, int rounds) {
  Grid grid(data);
  const auto all = photos(base + 256 * (rounds + 1));
  std::uint64_t revision = 1;
  grid.update({all.begin(), all.begin() + base}, revision++);
  grid.turn();
  std::vector<double> pass;
  std::vector<double> withTurn;
  std::vector<double> passCpu;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<SharedRecoveredFile> files(all.begin(), all.begin() + base + 256 * (round + 1));
    const auto start = BenchClock::now();
    const double cpuStart = threadCpuMilliseconds();
    grid.update(files, revision++, files.size() - 256);
    passCpu.push_back(threadCpuMilliseconds() - cpuStart);
    pass.push_back(millisecondsSince(start));
    grid.turn();
    withTurn.push_back(millisecondsSince(start));
  }
  std::sort(pass.begin(), pass.end());
  std::sort(withTurn.begin(), withTurn.end());
  std::sort(passCpu.begin(), passCpu.end());
  return {pass[pass.size() / 2], withTurn[withTurn.size() / 2], passCpu[passCpu.size() / 2]};
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  using namespace kestrune;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  installApplicationTheme(ThemeMode::light);
  const auto data = std::filesystem::temp_directory_path() / ("grid-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);

  const std::string only = argc > 1 ? argv[1] : "";
  const auto runs = [&only](const char* part) { return only.empty() || only == part; };
  constexpr double kFrame = 16.0;
  // Wheel steps (three lines of the scroll bar, as the desktop scrolls a notch) and page steps
  // (every tile in view replaced at each step), down through the catalogue and back up.
  for (const bool pages : {false, true}) {
    if (!runs(pages ? "pages" : "wheel")) continue;
    Grid grid(data / (pages ? "scroll-pages" : "scroll-wheel"));
    grid.update(photos(100'000), 1);
    grid.turn();
    auto* scroller = grid.controller->collectionView()->verticalScrollBar();
    const int stride = pages ? scroller->pageStep() : 3 * scroller->singleStep();
    std::vector<double> steps;
    std::vector<double> cpu;
    steps.reserve(1000);
    for (int step = 0; step < 1000; ++step) {
      const int delta = step < 500 ? stride : -stride;
      const auto start = BenchClock::now();
      const double cpuStart = threadCpuMilliseconds();
      scroller->setValue(scroller->value() + delta);
      grid.turn();
      steps.push_back(millisecondsSince(start));
      cpu.push_back(threadCpuMilliseconds() - cpuStart);
    }
    std::sort(steps.begin(), steps.end());
    std::sort(cpu.begin(), cpu.end());
    const auto mean = [](const std::vector<double>& v) {
      return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    const double p99 = steps[steps.size() * 99 / 100];
    const double cpuP99 = cpu[cpu.size() * 99 / 100];
    std::printf(
        "%s steps of %d points over 100,000 rows: mean %.3f ms, p99 %.3f ms (main thread's CPU: mean %.3f ms, p99 %.3f "
        "ms)\n",
        pages ? "page" : "wheel", stride, mean(steps), p99, mean(cpu), cpuP99);
    std::printf("  mean / 16 ms frame = %.3f (target <= 0.25); CPU %.3f\n", mean(steps) / kFrame, mean(cpu) / kFrame);
    std::printf("  p99 / 16 ms frame = %.3f (target <= 1.0); CPU %.3f\n", p99 / kFrame, cpuP99 / kFrame);
  }
  if (runs("append")) {
    const auto small = appendTimes(data / "append-small", 1'000, 21);
    const auto large = appendTimes(data / "append-large", 100'000, 21);
    std::printf(
        "append 256 rows: to 1,000 pass %.3f ms (with next turn %.3f ms); to 100,000 pass %.3f ms (with next turn %.3f "
        "ms)\n",
        small.pass, small.withTurn, large.pass, large.withTurn);
    std::printf("  update pass ratio 100,000 / 1,000 = %.2f (target <= 3); CPU %.2f\n", large.pass / small.pass,
                large.passCpu / small.passCpu);
    std::printf("  with the next turn ratio 100,000 / 1,000 = %.2f\n", large.withTurn / small.withTurn);
  }
  std::filesystem::remove_all(data);
  return 0;
}
