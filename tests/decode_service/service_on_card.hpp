#pragma once
// The real service program holding a card image as its device, for tests that ask it for
// photos laid out on that card.

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "decode_service_fixtures.hpp"
#include "platform/unique_fd.hpp"
#include "shared/decode_channel_client.hpp"
#include "shared/decode_launcher.hpp"
#include "shared/decode_protocol.hpp"
#include "support/decode_installation.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

struct PlacedFile {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct CardLayout {
  Bytes card;
  std::vector<PlacedFile> placed;  // in the order the files were given
};

// Each file starts on a 4 KiB boundary after at least 4 KiB of filler, so a decoder that reads
// past a file's end finds neither its neighbour nor zeros; the card ends on a boundary too.
class CardBuilder {
 public:
  PlacedFile place(const Bytes& file) {
    card_.resize((card_.size() + 8191) / 4096 * 4096, 0x5C);
    const PlacedFile placed{card_.size(), file.size()};
    card_.insert(card_.end(), file.begin(), file.end());
    return placed;
  }
  Bytes finish() && {
    card_.resize((card_.size() + 8191) / 4096 * 4096, 0);
    return std::move(card_);
  }

 private:
  Bytes card_;
};

inline CardLayout layOutCard(const std::vector<Bytes>& files) {
  CardBuilder builder;
  CardLayout layout;
  for (const Bytes& file : files) layout.placed.push_back(builder.place(file));
  layout.card = std::move(builder).finish();
  return layout;
}

struct RunningService {
  std::shared_ptr<DecodeServiceProcess> process;
  std::shared_ptr<DecodeChannelClient> client;
  std::shared_ptr<DecodeServiceProtocol> proxy;

  bool alive() const { return process && !process->waitForExit(std::chrono::milliseconds(0)); }
};

// Starts the installed service with the given environment and hands it the card image as
// device 1 with 512-byte sectors. The error says why the service cannot be used.
inline std::expected<RunningService, std::string> startServiceOnCard(const std::string& service,
                                                                     std::vector<std::string> environment,
                                                                     const std::filesystem::path& cardPath,
                                                                     std::uint64_t cardSize) {
  auto launched = DecodeServiceLauncher::launch(DecodeLaunchOptions{service, std::move(environment)});
  if (!launched) return std::unexpected("the service did not start: " + launched.error().description());
  RunningService running;
  running.process = launched->process;
  running.client = DecodeChannelClient::make(std::move(launched->socket), running.process->processIdentifier());
  running.proxy = running.client->remoteProxy([](const DecodeChannelError&) {});
  std::promise<bool> accepted;
  running.proxy->setDevice(UniqueFd(::open(cardPath.c_str(), O_RDONLY | O_CLOEXEC)), 512, cardSize, 1,
                           [&](bool ok) { accepted.set_value(ok); });
  if (!accepted.get_future().get()) return std::unexpected(std::string("the service refused the device"));
  return running;
}

// A thumbnail as it came back; nothing arrived when the service did not answer in time.
struct ThumbnailReplyOnCard {
  bool arrived = false;
  std::int64_t width = 0, height = 0, bytesPerRow = 0;
  Bytes memory;
};

// The given files laid out on a card of their own, and the installed service holding it (TZ=UTC).
class ServiceOnCard {
 public:
  ServiceOnCard(const std::vector<Bytes>& files, std::string_view purpose)
      : installation_(decodeServicePath(), purpose) {
    CardLayout layout = layOutCard(files);
    placed_ = std::move(layout.placed);
    const std::filesystem::path cardPath = dir_.write("card.img", layout.card);
    // The service accepts only the program beside it, recognised by its inode.
    if (!installation_.ready()) return;
    auto started = startServiceOnCard(installation_.service(), {"TZ=UTC"}, cardPath, layout.card.size());
    if (!started) {
      failure_ = started.error();
      return;
    }
    service_ = std::move(*started);
  }
  ~ServiceOnCard() { service_.client.reset(); }
  ServiceOnCard(const ServiceOnCard&) = delete;
  ServiceOnCard& operator=(const ServiceOnCard&) = delete;

  // False where the build folder takes no hard links; the service was then not started.
  bool installed() const { return installation_.ready(); }
  // Why an installed service cannot be used; empty when it runs and holds the card.
  const std::string& failure() const { return failure_; }
  const PlacedFile& placed(std::size_t index) const { return placed_.at(index); }
  DecodeServiceProtocol& proxy() const { return *service_.proxy; }
  bool alive() const { return service_.alive(); }

 private:
  TempDir dir_;
  DecodeInstallation installation_;
  std::vector<PlacedFile> placed_;
  RunningService service_;
  std::string failure_;
};

}  // namespace kestrune::testing
