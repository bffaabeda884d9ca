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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/decode_service/dng_builder.hpp"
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
// or nothing when any job failed.
template <class Job>
std::optional<double> timed(int threads, int count, Job job) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (next.fetch_add(1) < count) {
        if (!job(t)) failed = true;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return std::nullopt;
  return seconds;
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

struct Photo {
  std::string kind;
  std::string ext;
  fs::path file;
  std::optional<fs::path> jpeg;  // what djpeg decodes: the file itself or the DNG's preview
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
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
  bool thumbnail(const Photo& photo) {
    auto memory = *kestrune::HostDecodeReplyMemory::make(kEdge * kEdge * 4);
    auto result = std::make_shared<std::promise<std::int64_t>>();
    proxy_->decodeThumbnail(1, static_cast<std::int64_t>(photo.offset), static_cast<std::int64_t>(photo.size),
                            photo.ext, kEdge, {},
                            kestrune::UniqueFd(::fcntl(memory->descriptor(), F_DUPFD_CLOEXEC, 0)),
                            kEdge * kEdge * 4,
                            [result](std::int64_t w, std::int64_t h, std::int64_t, double, bool) {
                              result->set_value(std::max(w, h));
                            });
    auto future = result->get_future();
    // A service that has died never replies.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (!alive()) return false;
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
  for (const char* tool : {"convert", "heif-enc", "djpeg", "vipsthumbnail"}) {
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

  std::puts("making photos...");
  const std::string f = folder.string();
  if (!shell("convert -seed 7 -size 6000x4000 plasma:fractal -sampling-factor 2x2 -quality 90 '" + f + "/24mp.jpg'") ||
      !shell("convert -seed 11 -size 4000x3000 plasma:fractal '" + f + "/12mp.png'") ||
      !shell("heif-enc -q 80 -o '" + f + "/12mp.heic' '" + f + "/12mp.png' >/dev/null 2>&1") ||
      !shell("convert -seed 13 -size 6000x4000 plasma:fractal -sampling-factor 2x2 -quality 85 '" + f +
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
  {
    const Bytes bytes = kestrune::testing::DngBuilder::build(dng);
    std::ofstream(folder / "raw.dng", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<Photo> photos{
      {"24 MP JPEG", "jpg", folder / "24mp.jpg", folder / "24mp.jpg"},
      {"12 MP HEIC", "heic", folder / "12mp.heic", std::nullopt},
      {"DNG, 24 MP preview", "dng", folder / "raw.dng", folder / "preview.jpg"},
  };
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

  // Arguments name the kinds to measure ("jpg", "heic", "dng"); none measures every kind.
  if (argc > 1) {
    const std::vector<std::string> wanted(argv + 1, argv + argc);
    std::erase_if(photos, [&](const Photo& photo) {
      return std::find(wanted.begin(), wanted.end(), photo.ext) == wanted.end();
    });
  }


  std::printf("\n%-20s %5s %12s | %10s %12s %12s | %12s %12s | %14s\n", "photo (bytes)", "in", "service/s",
              "vips/s", "djpeg 1/8/s", "svc/djpeg", "svc/vips", "", "card bytes/thumb");
  std::map<std::string, double> singleService, singleDjpeg;
  bool countable = true;
  for (const auto& photo : photos) {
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
        return runTool({"vipsthumbnail", photo.file.string(), "-s", "256", "-o", f + "/vt" + std::to_string(t) + ".jpg"});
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
                  c == 1 ? photo.kind.c_str() : (c == 4 ? ("(" + std::to_string(photo.size) + ")").c_str() : ""),
                  c, rate(svc, count).c_str(), rate(vips, count).c_str(),
                  photo.jpeg ? rate(djpeg, count).c_str() : "-", svcRatio, vipsRatio, "", bytes);
    }
  }
  std::puts("\n(svc/djpeg and svc/vips: the service's time per thumbnail over the tool's; below 1 is faster.)");
  std::puts("(for the DNG, djpeg decodes the preview it carries, extracted to a file of its own.)");
  if (!countable) std::puts("(card bytes: /proc/<service>/io was not readable)");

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
