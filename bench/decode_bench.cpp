// Thumbnails per second through the real decode service, per kind of photo (a 24 MP JPEG, a
// 12 MP HEIC, a DNG whose raw image comes with a full-size JPEG preview) at 1, 4 and 16
// requests in flight, against vipsthumbnail and `djpeg -scale 1/8` run on the same files in the
// same run with as many processes at once; and the bytes the service read from the card per
// thumbnail, from the rchar counter of /proc/<service>/io (every byte of the card reaches the
// service through pread, so the counter is exact up to the few hundred bytes of each request
// frame). The photos are made here: ImageMagick's plasma fractal for the JPEG and HEIC
// content (heif-enc encodes the HEIC), and the DNG is built in memory with a JPEG preview that
// ImageMagick encodes. The tools' figures include starting a process for each photo, which is
// how a shell would use them; the service's include the round trip over its socket.
//
// Targets: a 256 px thumbnail of the 24 MP JPEG within 1.3× the time of `djpeg -scale 1/8`,
// and the DNG's (from its preview) within 2× of that same djpeg time.
//
// HEIC grid images (argument "grid"): a 12 MP and a 45 MP photo stored as phones and cameras
// store them, 512-pixel tiles each encoded by heif-enc and put together into one grid image,
// against `heif-thumbnailer -p` (the thumbnail built from the primary image, as the service
// does) on the same files. Targets: within 1.0× of heif-thumbnailer one at a time, and the
// 45 MP photo's slowest reply at 16 in flight well inside the client's 15-second reply limit.
// Large photos take turns in the service, and a request whose turn comes too late for its
// call replies without a thumbnail: the grid rows count those replies.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/decode_service/dng_builder.hpp"
#include "../tests/decode_service/heif_grid_builder.hpp"
#include "platform/unique_fd.hpp"
#include "shared/decode_channel_client.hpp"
#include "shared/decode_launcher.hpp"
#include "shared/decode_protocol.hpp"
#include "shared/decode_reply_memory.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kestrune::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kEdge = 256;
constexpr int kConcurrency[] = {1, 4, 16};

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool have(const char* tool) { return shell(std::string("command -v ") + tool + " >/dev/null 2>&1"); }

// Runs argv with its output thrown away; true when it exits with 0.
bool runTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `count` jobs shared among `threads` workers; seconds from the first start to the last end,
// or nothing when any job failed. `slowest`, when given, receives the longest single job.
template <class Job>
std::optional<double> timed(int threads, int count, Job job, double* slowest = nullptr) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex longest;
  double longestJob = 0;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (next.fetch_add(1) < count) {
        const auto began = Clock::now();
        if (!job(t)) failed = true;
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        std::lock_guard lock(longest);
        longestJob = std::max(longestJob, took);
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (slowest != nullptr) *slowest = longestJob;
  if (failed) return std::nullopt;
  return seconds;
}

// A HEIC grid photo of width × height in 512-pixel tiles: ImageMagick's plasma fractal, cut
// into tiles (the last row and column padded, as the grid crops them away), each tile encoded
// by heif-enc on its own, several at once, then put together. False when a step fails.
bool makeGridPhoto(const fs::path& folder, const std::string& name, int width, int height, int seed) {
  constexpr int kTile = 512;
  const int columns = (width + kTile - 1) / kTile;
  const int rows = (height + kTile - 1) / kTile;
  const fs::path tiles = folder / (name + "-tiles");
  fs::create_directories(tiles);
  const std::string t = tiles.string();
  const unsigned parallel = std::max(1u, std::thread::hardware_concurrency());
  if (!shell("convert -seed " + std::to_string(seed) + " -size " + std::to_string(width) + "x" +
             std::to_string(height) + " plasma:fractal -background black -extent " + std::to_string(columns * kTile) +
             "x" + std::to_string(rows * kTile) + " -crop " + std::to_string(kTile) + "x" + std::to_string(kTile) +
             " +repage -depth 8 -define png:color-type=2 '" + t + "/tile-%04d.png'") ||
      !shell("ls '" + t + "'/tile-*.png | xargs -P " + std::to_string(parallel) +
             " -I{} sh -c 'heif-enc -q 80 -o \"${1%.png}.heic\" \"$1\" >/dev/null 2>&1' _ {}")) {
    return false;
  }
  std::vector<Bytes> encoded;
  for (int i = 0; i < columns * rows; ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "tile-%04d.heic", i);
    encoded.push_back(readFile(tiles / file));
    if (encoded.back().empty()) return false;
  }
  const auto grid = kestrune::testing::HeifGridBuilder::assemble(
      encoded, static_cast<std::uint32_t>(columns), static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(width),
      static_cast<std::uint32_t>(height));
  std::error_code error;
  fs::remove_all(tiles, error);
  if (!grid) return false;
  std::ofstream(folder / (name + ".heic"), std::ios::binary)
      .write(reinterpret_cast<const char*>(grid->data()), static_cast<std::streamsize>(grid->size()));
  return true;
}

std::optional<std::uint64_t> readCharacters(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// Processor seconds the process has used, user and system, from /proc/<pid>/stat.
std::optional<double> processorSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(ticks);
}

struct Photo {
  std::string kind;
  std::string ext;
  fs::path file;
  std::optional<fs::path> jpeg;  // what djpeg decodes: the file itself or the DNG's preview
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string key;  // what an argument names to measure it: the extension, or "grid"
};

class Service {
 public:
  std::string start(const fs::path& folder, const fs::path& card, std::uint64_t cardSize) {
    auto launched = kestrune::DecodeServiceLauncher::launch(
        kestrune::DecodeLaunchOptions{(folder / "thekestrune-decode").string(), std::vector<std::string>{"TZ=UTC"}});
    if (!launched) return launched.error().description();
    process_ = launched->process;
    client_ = kestrune::DecodeChannelClient::make(std::move(launched->socket), process_->processIdentifier());
    proxy_ = client_->remoteProxy([](const kestrune::DecodeChannelError&) {});
    std::promise<bool> accepted;
    proxy_->setDevice(kestrune::UniqueFd(::open(card.c_str(), O_RDONLY | O_CLOEXEC)), 512, cardSize, 1,
                      [&](bool ok) { accepted.set_value(ok); });
    if (!accepted.get_future().get()) return "the service refused the card";
    return {};
  }

  // True when a thumbnail of the requested edge came back.
  bool thumbnail(const Photo& photo) { return reply(photo).value_or(false); }

  // Whether the reply brought a thumbnail of the requested edge; nothing when none came (the
  // service ended).
  std::optional<bool> reply(const Photo& photo) {
    auto memory = *kestrune::HostDecodeReplyMemory::make(kEdge * kEdge * 4);
    auto result = std::make_shared<std::promise<std::int64_t>>();
    proxy_->decodeThumbnail(
        1, static_cast<std::int64_t>(photo.offset), static_cast<std::int64_t>(photo.size), photo.ext, kEdge, {},
        kestrune::UniqueFd(::fcntl(memory->descriptor(), F_DUPFD_CLOEXEC, 0)), kEdge * kEdge * 4,
        [result](std::int64_t w, std::int64_t h, std::int64_t, double, bool) { result->set_value(std::max(w, h)); });
    auto future = result->get_future();
    // A service that has died never replies.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (!alive()) return std::nullopt;
    }
    return future.get() == kEdge;
  }

  pid_t pid() const { return process_->processIdentifier(); }

  bool alive() {
    if (!process_) return false;
    if (const auto exit = process_->waitForExit(std::chrono::milliseconds(0))) {
      if (!reported_.exchange(true)) {
        std::printf("decode_bench: the service ended (%s %d)\n", exit->exited ? "status" : "signal", exit->status);
      }
      return false;
    }
    return true;
  }

  ~Service() {
    client_.reset();
    if (process_) process_->kill();
  }

 private:
  std::shared_ptr<kestrune::DecodeServiceProcess> process_;
  std::shared_ptr<kestrune::DecodeChannelClient> client_;
  std::shared_ptr<kestrune::DecodeServiceProtocol> proxy_;
  std::atomic<bool> reported_{false};
};

std::string rate(std::optional<double> seconds, int count) {
  if (!seconds) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", count / *seconds);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef KESTRUNE_DECODE_PATH
  std::puts("decode_bench: the service program is not part of this build");
  return 0;
#else
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Arguments name the kinds to measure ("jpg", "heic", "dng", "grid"); none measures every kind.
  const std::vector<std::string> wanted(argv + 1, argv + argc);
  const auto measured = [&](const std::string& key) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), key) != wanted.end();
  };
  for (const char* tool : {"convert", "heif-enc", "djpeg", "vipsthumbnail", "heif-thumbnailer"}) {
    if (!have(tool)) {
      std::printf("decode_bench: %s is missing\n", tool);
      return 0;
    }
  }
  // The service accepts only the program beside it (by inode), so both are hard-linked into a
  // folder beside this executable, on the same file system.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path folder = self.parent_path() / ("decode-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code error;
      fs::remove_all(folder, error);
    }
  } cleanup{folder};
  std::error_code error;
  fs::create_hard_link(self, folder / "thekestrune", error);
  if (!error) fs::create_hard_link(KESTRUNE_DECODE_PATH, folder / "thekestrune-decode", error);
  if (error) {
    std::printf("decode_bench: cannot hard-link into %s\n", folder.c_str());
    return 1;
  }

  // Only the photos an argument asks for are made: encoding them takes a while.
  std::puts("making photos...");
  const std::string f = folder.string();
  std::vector<Photo> photos;
  if (measured("jpg")) {
    if (!shell("convert -seed 7 -size 6000x4000 plasma:fractal -sampling-factor 2x2 -quality 90 '" + f +
               "/24mp.jpg'")) {
      std::puts("decode_bench: making the photos failed");
      return 1;
    }
    photos.push_back({"24 MP JPEG", "jpg", folder / "24mp.jpg", folder / "24mp.jpg", 0, 0, "jpg"});
  }
  if (measured("heic")) {
    if (!shell("convert -seed 11 -size 4000x3000 plasma:fractal '" + f + "/12mp.png'") ||
        !shell("heif-enc -q 80 -o '" + f + "/12mp.heic' '" + f + "/12mp.png' >/dev/null 2>&1")) {
      std::puts("decode_bench: making the photos failed");
      return 1;
    }
    photos.push_back({"12 MP HEIC", "heic", folder / "12mp.heic", std::nullopt, 0, 0, "heic"});
  }
  if (measured("dng")) {
    if (!shell("convert -seed 13 -size 6000x4000 plasma:fractal -sampling-factor 2x2 -quality 85 '" + f +
               "/preview.jpg'")) {
      std::puts("decode_bench: making the photos failed");
      return 1;
    }
    kestrune::testing::DngOptions dng;
    dng.width = 6000;
    dng.height = 4000;
    dng.preview = readFile(folder / "preview.jpg");
    dng.previewWidth = 6000;
    dng.previewHeight = 4000;
    const Bytes bytes = kestrune::testing::DngBuilder::build(dng);
    std::ofstream(folder / "raw.dng", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    photos.push_back({"DNG, 24 MP preview", "dng", folder / "raw.dng", folder / "preview.jpg", 0, 0, "dng"});
  }
  if (measured("grid")) {
    std::puts("making grid photos (every tile encoded on its own)...");
    if (!makeGridPhoto(folder, "grid12", 4032, 3024, 17) || !makeGridPhoto(folder, "grid45", 8640, 5760, 19)) {
      std::puts("decode_bench: making the grid photos failed");
      return 1;
    }
    photos.push_back({"12 MP HEIC grid", "heic", folder / "grid12.heic", std::nullopt, 0, 0, "grid"});
    photos.push_back({"45 MP HEIC grid", "heic", folder / "grid45.heic", std::nullopt, 0, 0, "grid"});
  }
  Bytes card;
  for (auto& photo : photos) {
    card.resize((card.size() + 8191) / 4096 * 4096, 0);
    const Bytes bytes = readFile(photo.file);
    photo.offset = card.size();
    photo.size = bytes.size();
    card.insert(card.end(), bytes.begin(), bytes.end());
  }
  card.resize((card.size() + 4095) / 4096 * 4096, 0);
  const fs::path cardPath = folder / "card.img";
  std::ofstream(cardPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(card.data()), static_cast<std::streamsize>(card.size()));

  const bool plain = std::any_of(photos.begin(), photos.end(), [](const Photo& p) { return p.key != "grid"; });
  if (plain) {
    std::printf("\n%-20s %5s %12s | %10s %12s %12s | %12s %12s | %14s\n", "photo (bytes)", "in", "service/s", "vips/s",
                "djpeg 1/8/s", "svc/djpeg", "svc/vips", "", "card bytes/thumb");
  }
  std::map<std::string, double> singleService, singleDjpeg;
  bool countable = true;
  for (const auto& photo : photos) {
    if (photo.key == "grid") continue;
    // A service of its own for each kind, so that one that dies costs only its own figures.
    Service service;
    if (const auto failure = service.start(folder, cardPath, card.size()); !failure.empty()) {
      std::printf("decode_bench: %s\n", failure.c_str());
      return 1;
    }
    countable = countable && readCharacters(service.pid()).has_value();
    // One of each first, so that no figure includes the first read of the file from disk.
    if (!service.thumbnail(photo)) {
      std::printf("decode_bench: no %lld px thumbnail of the %s\n", static_cast<long long>(kEdge), photo.kind.c_str());
    }
    runTool({"vipsthumbnail", photo.file.string(), "-s", "256", "-o", f + "/warm.jpg"});
    if (photo.jpeg) runTool({"djpeg", "-scale", "1/8", photo.jpeg->string()});

    for (const int c : kConcurrency) {
      if (!service.alive()) break;
      const int count = c == 1 ? 24 : 64;
      const auto before = readCharacters(service.pid());
      const auto svc = timed(c, count, [&](int) { return service.thumbnail(photo); });
      const auto after = readCharacters(service.pid());
      const auto vips = timed(c, count, [&](int t) {
        return runTool(
            {"vipsthumbnail", photo.file.string(), "-s", "256", "-o", f + "/vt" + std::to_string(t) + ".jpg"});
      });
      std::optional<double> djpeg;
      if (photo.jpeg) {
        djpeg = timed(c, count, [&](int) { return runTool({"djpeg", "-scale", "1/8", photo.jpeg->string()}); });
      }
      if (c == 1 && svc && djpeg) {
        singleService[photo.kind] = *svc / count;
        singleDjpeg[photo.kind] = *djpeg / count;
      }
      char svcRatio[32] = "n/a", vipsRatio[32] = "n/a", bytes[32] = "n/a";
      if (svc && djpeg) std::snprintf(svcRatio, sizeof svcRatio, "%.2f×", *svc / *djpeg);
      if (svc && vips) std::snprintf(vipsRatio, sizeof vipsRatio, "%.2f×", *svc / *vips);
      if (countable && before && after) {
        std::snprintf(bytes, sizeof bytes, "%llu", static_cast<unsigned long long>((*after - *before) / count));
      }
      std::printf("%-20s %5d %12s | %10s %12s %12s | %12s %12s | %14s\n",
                  c == 1 ? photo.kind.c_str() : (c == 4 ? ("(" + std::to_string(photo.size) + ")").c_str() : ""), c,
                  rate(svc, count).c_str(), rate(vips, count).c_str(), photo.jpeg ? rate(djpeg, count).c_str() : "-",
                  svcRatio, vipsRatio, "", bytes);
    }
  }
  if (plain) {
    std::puts("\n(svc/djpeg and svc/vips: the service's time per thumbnail over the tool's; below 1 is faster.)");
    std::puts("(for the DNG, djpeg decodes the preview it carries, extracted to a file of its own.)");
    if (!countable) std::puts("(card bytes: /proc/<service>/io was not readable)");
  }

  // HEIC grid images against heif-thumbnailer, with the slowest single reply of each run.
  std::map<std::string, double> gridService, gridTool;
  bool gridHeader = false;
  for (const auto& photo : photos) {
    if (photo.key != "grid") continue;
    if (!gridHeader) {
      std::printf("\n%-20s %5s %12s %10s %10s %9s | %16s %14s\n", "photo (bytes)", "in", "service/s", "slowest s",
                  "cpu s/thumb", "gave up", "heif-thumbnailer/s", "svc/thumbnailer");
      gridHeader = true;
    }
    Service service;
    if (const auto failure = service.start(folder, cardPath, card.size()); !failure.empty()) {
      std::printf("decode_bench: %s\n", failure.c_str());
      return 1;
    }
    const bool large = photo.kind.starts_with("45");
    if (!service.thumbnail(photo)) {
      std::printf("decode_bench: no %lld px thumbnail of the %s\n", static_cast<long long>(kEdge), photo.kind.c_str());
    }
    runTool({"heif-thumbnailer", "-p", "-s", "256", photo.file.string(), f + "/warm.png"});
    for (const int c : kConcurrency) {
      if (!service.alive()) break;
      const int count = c == 1 ? (large ? 8 : 16) : (large ? 2 * c : 3 * c);
      // In rounds of `c` thumbnails, the service's and the tool's taking turns, so that a
      // machine whose load changes during the run weighs on both alike.
      const auto toolJob = [&](int t) {
        return runTool(
            {"heif-thumbnailer", "-p", "-s", "256", photo.file.string(), f + "/ht" + std::to_string(t) + ".png"});
      };
      std::optional<double> svc = 0.0, tool = 0.0;
      double slowest = 0;
      // Replies without a thumbnail: a large photo whose turn came too late for its call.
      std::atomic<int> gaveUp{0};
      const auto cpuBefore = processorSeconds(service.pid());
      for (int done = 0; done < count; done += c) {
        double roundSlowest = 0;
        const auto s = timed(
            c, c,
            [&](int) {
              const auto replied = service.reply(photo);
              if (replied && !*replied) gaveUp.fetch_add(1);
              return replied.has_value();
            },
            &roundSlowest);
        const auto t = timed(c, c, toolJob);
        slowest = std::max(slowest, roundSlowest);
        svc = svc && s ? std::optional<double>(*svc + *s) : std::nullopt;
        tool = tool && t ? std::optional<double>(*tool + *t) : std::nullopt;
        if (!service.alive()) break;
      }
      const auto cpuAfter = processorSeconds(service.pid());
      // Time per thumbnail is compared only when every request brought one.
      if (gaveUp.load() > 0) svc = std::nullopt;
      const bool replied = svc.has_value() || gaveUp.load() > 0;
      if (c == 1 && svc && tool) {
        gridService[photo.kind] = *svc / count;
        gridTool[photo.kind] = *tool / count;
      }
      char ratio[32] = "n/a", longest[32] = "n/a", cpu[32] = "n/a";
      if (svc && tool) std::snprintf(ratio, sizeof ratio, "%.2f×", *svc / *tool);
      if (replied) std::snprintf(longest, sizeof longest, "%.2f", slowest);
      if (replied && cpuBefore && cpuAfter && count > gaveUp.load()) {
        std::snprintf(cpu, sizeof cpu, "%.2f", (*cpuAfter - *cpuBefore) / (count - gaveUp.load()));
      }
      char given[32] = "n/a";
      if (replied) std::snprintf(given, sizeof given, "%d/%d", gaveUp.load(), count);
      std::printf("%-20s %5d %12s %10s %10s %9s | %16s %14s\n",
                  c == 1 ? photo.kind.c_str() : (c == 4 ? ("(" + std::to_string(photo.size) + ")").c_str() : ""), c,
                  rate(svc, count).c_str(), longest, cpu, given, rate(tool, count).c_str(), ratio);
    }
  }
  if (gridHeader) {
    std::puts("\n(svc/thumbnailer: the service's time per thumbnail over heif-thumbnailer -p's; below 1 is faster.)");
    std::puts("(slowest: the longest single reply of the run, against the client's 15-second reply limit.)");
    std::puts("(gave up: replies without a thumbnail, from large photos whose turn came too late for their");
    std::puts(" call; service/s and the ratio are given only when every request brought a thumbnail.)");
    std::puts("(cpu s/thumb: processor time the service spent per thumbnail; 16 in flight cannot end sooner");
    std::puts(" than 16 × that over the machine's processors, whatever the scheduling.)");
    for (const auto& [kind, seconds] : gridService) {
      std::printf("%s, one at a time: service %.0f ms, heif-thumbnailer -p %.0f ms: %.2f× (target ≤ 1.0×)\n",
                  kind.c_str(), seconds * 1e3, gridTool[kind] * 1e3, seconds / gridTool[kind]);
    }
  }

  const auto jpegKey = std::string("24 MP JPEG");
  const auto dngKey = std::string("DNG, 24 MP preview");
  if (singleService.count(jpegKey) != 0 && singleDjpeg.count(jpegKey) != 0) {
    const double floor = singleDjpeg[jpegKey];
    std::printf("\n24 MP JPEG, one at a time: service %.1f ms, djpeg -scale 1/8 %.1f ms: %.2f× (target ≤ 1.3×)\n",
                singleService[jpegKey] * 1e3, floor * 1e3, singleService[jpegKey] / floor);
    if (singleService.count(dngKey) != 0) {
      std::printf("DNG from its preview, one at a time: service %.1f ms: %.2f× the JPEG's djpeg (target ≤ 2×)\n",
                  singleService[dngKey] * 1e3, singleService[dngKey] / floor);
    }
  }
  return 0;
#endif
}
