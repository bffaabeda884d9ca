#pragma once
// Set-up shared by the window tests that scan a card image made by a fixture script and render
// its pictures with the real decode service program from the build folder.

#include <sys/wait.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "decode/decode_client.hpp"
#include "model/scan_fixtures.hpp"
#include "support/decode_installation.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/temp_dir.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace kestrune::testing {

// The service built in this build folder, linked beside this test executable under `purpose`.
class DecodeServiceInstallation : public DecodeInstallation {
 public:
  explicit DecodeServiceInstallation(std::string_view purpose)
      : DecodeInstallation(std::filesystem::path(KESTRUNE_PROGRAM_DIR) / "thekestrune-decode", purpose) {}
};

enum class FixtureCardOutcome { made, toolMissing, failed };

// Runs tests/fixtures/make/<script> into `dir`, which then holds card.img and the script's log.
inline FixtureCardOutcome makeFixtureCard(std::string_view script, const TempDir& dir) {
  const std::string command = fmt::format("sh '{}/tests/fixtures/make/{}' '{}' >'{}/script.log' 2>&1",
                                          KESTRUNE_SOURCE_DIR, script, dir.path().string(), dir.path().string());
  const int status = std::system(command.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return FixtureCardOutcome::toolMissing;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? FixtureCardOutcome::made : FixtureCardOutcome::failed;
}

struct DecodeServiceWiring {
  std::shared_ptr<DecodeClient> client;
  std::shared_ptr<Thumbnailer> thumbnailer;
};

// Points the environment's decode port and thumbnailer at the service program; call before
// making the model.
inline DecodeServiceWiring wireDecodeService(ModelTestEnvironment& env, const std::string& service,
                                             std::int64_t connectionsBeforeGivingUp = 3) {
  DecodeClient::Configuration clientConfiguration;
  clientConfiguration.connectionsBeforeGivingUp = connectionsBeforeGivingUp;
  clientConfiguration.connectionFactory = [service]() -> std::shared_ptr<DecodeConnection> {
    LiveDecodeConnection::Options options;
    options.programPath = service;
    options.expectedServicePath = service;
    options.requirement = LiveDecodeConnection::defaultRequirement();
    return LiveDecodeConnection::open(options);
  };
  const auto client = DecodeClient::make(env.diagnostics, clientConfiguration);
  env.environment.decode.prepare = [client](int fd, std::int64_t alignment, std::uint64_t length,
                                            std::uint64_t generation) {
    return client->prepare(fd, alignment, length, generation);
  };
  env.environment.decode.reset = [client](std::uint64_t generation) { client->reset(generation); };
  env.environment.decode.readMetadata = [client](const DecodeRange& range, std::string_view ext,
                                                 std::uint64_t generation) {
    auto outcome = client->readMetadataRequest(range, ext, generation);
    return CameraMetadataReading{outcome.date, std::move(outcome.model), std::move(outcome.serial), outcome.integrity,
                                 std::move(outcome.serviceDrain)};
  };
  env.environment.decode.serviceUnavailable = [client] { return client->serviceUnavailable(); };
  Thumbnailer::Configuration thumbnails;
  thumbnails.mainExecutor = env.main;
  thumbnails.diskCache = std::shared_ptr<ThumbnailDiskCache>();
  thumbnails.maxWorkers = 2;
  const auto thumbnailer = Thumbnailer::make(
      [client](const DecodeRange& range, std::string_view ext, std::int64_t maxPixel, std::uint64_t generation) {
        return client->decodeThumbnailRequest(range, ext, maxPixel, generation);
      },
      std::move(thumbnails));
  env.environment.thumbnailer = thumbnailer;
  return {client, thumbnailer};
}

}  // namespace kestrune::testing
