/*
 * Test doubles that feed the update engine from memory. TestKeyPair signs the payloads built by
 * makeTarXz or installerArchive. MemoryTransport serves those bytes by exact URL. ScriptedPrompts
 * keeps each prompt's answer callback, so a test can answer later. RecordingDelegate sits between
 * the updater and the real coordinator. All recorded data lives in public vectors and maps, so
 * tests check order and counts after the run. Set RecordingDelegate::target to a live delegate
 * before the updater calls it, because most callbacks lock and dereference it unchecked.
 */
#pragma once
// Doubles for the update engine's tests: an Ed25519 key pair made with OpenSSL at test time, tar.xz
// archives written with libarchive (hostile ones included), a transport that answers from memory
// and records every request, prompts that tests answer, and a delegate that forwards to the real
// coordinator while recording which callbacks came.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.hpp"
#include "shell/update_prompt_presenter.hpp"
#include "shell/update_signature.hpp"
#include "shell/update_transport.hpp"
#include "shell/updater.hpp"

namespace kestrune::testing {

// Copies the text's bytes unchanged; no terminator is added.
inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class TestKeyPair {
 public:
  // Each instance generates a fresh Ed25519 key, so signatures made by one pair do not verify
  // under another pair's public key; if generation fails, only a test failure is recorded and the
  // object is still built.
  TestKeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) { EXPECT_TRUE(key_); }
  // An Ed25519 public key is 32 raw bytes; length returns how many were written, and they are
  // encoded with UpdateSignature::encodeBase64.
  std::string publicKeyBase64() const {
    std::uint8_t raw[32];
    std::size_t length = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &length), 1);
    return UpdateSignature::encodeBase64(ByteView(raw, length));
  }
  // Ed25519 signs the whole message in one pass, so the init call names no digest and
  // EVP_DigestSign takes all the bytes at once, giving a 64-byte signature.
  std::string sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    std::uint8_t signature[64];
    std::size_t length = sizeof signature;
    EXPECT_EQ(EVP_DigestSign(context.get(), signature, &length, message.data(), message.size()), 1);
    return UpdateSignature::encodeBase64(ByteView(signature, length));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

struct ArchiveEntry {
  // Besides files, folders and symlinks, the hardlink, characterDevice and fifo kinds exist to
  // build hostile archives.
  enum class Kind { file, directory, symlink, hardlink, characterDevice, fifo };
  std::string name;
  Kind kind = Kind::file;
  // For a file this is its data; for a symlink or hard link it is the link's target, written into
  // the header.
  std::string content;  // a file's bytes, or a link's target
  // Only the permission bits; the file type comes from kind.
  unsigned mode = 0644;
};

// A tar.xz archive holding exactly these entries, names and targets as given.
inline Bytes makeTarXz(const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(), &archive_write_free);
  // The restricted pax format writes plain ustar headers and adds pax extensions only for names or
  // values that need them, so unusual names are stored as given.
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_add_filter_xz(writer.get());
  // The archive is written into a fixed 16 MiB buffer; used receives the compressed size, and the
  // buffer is cut down to it at the end, so anything bigger fails during writing and shows up
  // through the EXPECTs.
  std::vector<std::uint8_t> buffer(16 * 1024 * 1024);
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(),
                                                                                 &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        // A hard link is a regular-file header that names its target; its size stays zero, so no
        // data follows it.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Kind::characterDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        // Any device numbers would do here; the entry only has to be a character device.
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case ArchiveEntry::Kind::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK) << e.name;
    // Data must follow its own header; empty files and every other kind write none.
    if (e.kind == ArchiveEntry::Kind::file && !e.content.empty()) {
      archive_write_data(writer.get(), e.content.data(), e.content.size());
    }
  }
  // Closing flushes the xz stream, and used is final only after this.
  EXPECT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
  buffer.resize(used);
  return buffer;
}

// A well-formed installer of the given build.
inline Bytes installerArchive(const std::string& build) {
  // The build number appears in both the script and the README so tests can tell installed builds
  // apart. The library symlink points at a sibling inside lib, and the README's folders come only
  // from its path.
  return makeTarXz({{"bin", ArchiveEntry::Kind::directory, "", 0755},
                    {"bin/thekestrune", ArchiveEntry::Kind::file, "#!/bin/sh\necho build " + build + "\n", 0755},
                    {"lib", ArchiveEntry::Kind::directory, "", 0755},
                    {"lib/libkestrune.so.1.0", ArchiveEntry::Kind::file, std::string(3000, 'k'), 0644},
                    {"lib/libkestrune.so.1", ArchiveEntry::Kind::symlink, "libkestrune.so.1.0"},
                    {"share/doc/README", ArchiveEntry::Kind::file, "build " + build + "\n"}});
}

// Answers from memory. Bodies are handed over in pieces, and the transfer stops when the
// receiver says so, as a real transfer would.
class MemoryTransport final : public UpdateTransport {
 public:
  // What one exact URL answers: a status, an optional redirect location and a body.
  struct Route {
    int status = 200;
    std::optional<std::string> location;
    Bytes body;
  };
  static constexpr std::size_t kPiece = 4096;

  // Keys are compared as whole strings, so a URL that differs even slightly has no route.
  std::map<std::string, Route> routes;
  // Every request is recorded first, including those to unknown URLs, in call order alongside its
  // user agent.
  std::vector<std::string> requests;
  std::vector<std::string> userAgents;
  // Running total of body bytes handed out per URL across all fetches; it is never reset.
  std::map<std::string, std::uint64_t> delivered;

  std::expected<Response, TransportError> fetch(const Request& request, const BodyReceiver& body) override {
    requests.push_back(request.url);
    userAgents.push_back(request.userAgent);
    const auto found = routes.find(request.url);
    // An unknown URL fails with a transport error, without any status.
    if (found == routes.end()) return std::unexpected(TransportError::failed);
    const Route& route = found->second;
    // Only 2xx statuses send a body; redirects and error statuses return just the status and
    // location.
    if (route.status >= 200 && route.status <= 299) {
      for (std::size_t at = 0; at < route.body.size(); at += kPiece) {
        const std::size_t length = std::min(kPiece, route.body.size() - at);
        // A piece is counted before the receiver sees it, so a piece the receiver refuses still
        // counts; the cap test depends on this.
        delivered[request.url] += length;
        // A false return from the receiver stops the transfer at once with aborted.
        if (!body(ByteView(route.body.data() + at, length))) return std::unexpected(TransportError::aborted);
      }
    }
    return Response{route.status, route.location};
  }
};

// Remembers every prompt and the answers it may give; tests answer through them.
class ScriptedPrompts final : public UpdatePromptPresenter {
 public:
  // Each prompt is recorded as a short string in call order, so tests can compare the whole
  // sequence.
  std::vector<std::string> shown;
  std::optional<UpdateOffer> lastOffer;
  // Only the latest callback of each kind is kept, and a new prompt replaces it; tests call it to
  // answer as a user would, possibly much later.
  std::function<void(UpdateOfferAnswer)> offerAnswer;
  std::function<void()> cancelDownload;
  std::function<void(ReadyToInstallAnswer)> readyAnswer;
  // Each pair is (received, total), exactly as the updater reported it.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::optional<UpdateError> failure;

  void presentOffer(const UpdateOffer& offer, std::function<void(UpdateOfferAnswer)> answer) override {
    shown.push_back("offer " + offer.build);
    lastOffer = offer;
    offerAnswer = std::move(answer);
  }
  void presentDownloadProgress(const UpdateOffer& offer, std::function<void()> cancel) override {
    shown.push_back("progress " + offer.build);
    cancelDownload = std::move(cancel);
  }
  void showDownloadProgress(std::uint64_t received, std::uint64_t total) override {
    progress.emplace_back(received, total);
  }
  void dismissDownloadProgress() override { shown.push_back("progress closed"); }
  void presentReadyToInstall(const UpdateOffer& offer, std::function<void(ReadyToInstallAnswer)> answer) override {
    shown.push_back("ready " + offer.build);
    readyAnswer = std::move(answer);
  }
  void presentUpToDate(const std::string& runningVersion) override { shown.push_back("up to date " + runningVersion); }
  void presentCheckFailed(const UpdateError& error) override {
    shown.push_back("failed");
    failure = error;
  }
};

// Forwards every callback to the real delegate (the coordinator), recording its name; the feed
// address may be replaced.
class RecordingDelegate final : public UpdaterDelegate {
 public:
  // target is weak, so this delegate does not keep the coordinator alive.
  std::weak_ptr<UpdaterDelegate> target;
  std::vector<std::string> calls;
  // One entry per updateCycleFinished call, holding its error, or nullopt for a cycle that ended
  // without one.
  std::vector<std::optional<UpdateError>> cycleEnds;
  // When set, supplyFeedURL still records its call but answers with this value, without asking the
  // real delegate.
  std::optional<std::string> feedURLOverride;

  int cycleEndCount() const { return static_cast<int>(cycleEnds.size()); }

  std::string supplyFeedURL() override {
    calls.push_back("supplyFeedURL");
    if (feedURLOverride) return *feedURLOverride;
    return target.lock()->supplyFeedURL();
  }
  // These three queries are forwarded without being recorded.
  std::vector<std::string> supplySystemProfileKeys() override { return target.lock()->supplySystemProfileKeys(); }
  bool permissionPromptWanted() override { return target.lock()->permissionPromptWanted(); }
  bool releaseNotesWanted() override { return target.lock()->releaseNotesWanted(); }
  std::expected<void, UpdateError> reviewOfferedUpdate(const UpdateItem& item) override {
    calls.push_back("reviewOfferedUpdate " + item.versionString);
    return target.lock()->reviewOfferedUpdate(item);
  }
  DownloadDecision updateWillDownload(const UpdateItem& item, const DownloadRequest& request) override {
    calls.push_back("updateWillDownload " + item.versionString);
    return target.lock()->updateWillDownload(item, request);
  }
  void downloadCancelled(const UpdateItem& item) override {
    calls.push_back("downloadCancelled");
    target.lock()->downloadCancelled(item);
  }
  void noUpdateFound(const UpdateError& error) override {
    calls.push_back("noUpdateFound");
    target.lock()->noUpdateFound(error);
  }
  void updateExtracted(const UpdateItem& item) override {
    calls.push_back("updateExtracted " + item.versionString);
    target.lock()->updateExtracted(item);
  }
  void userMadeUpdateChoice(UpdateChoice choice, const UpdateItem& item, UpdateStage stage) override {
    calls.push_back("userMadeUpdateChoice " + std::to_string(static_cast<int>(choice)) + " stage " +
                    std::to_string(static_cast<int>(stage)));
    target.lock()->userMadeUpdateChoice(choice, item, stage);
  }
  bool postponeRelaunch(const UpdateItem& item, std::function<void()> continuation) override {
    // Recorded after forwarding, because the entry includes the coordinator's answer.
    const bool postponed = target.lock()->postponeRelaunch(item, std::move(continuation));
    calls.push_back(std::string("postponeRelaunch ") + (postponed ? "true" : "false"));
    return postponed;
  }
  bool installOnQuitRequested(const UpdateItem& item, std::function<void()> immediate) override {
    calls.push_back("installOnQuitRequested " + item.versionString);
    return target.lock()->installOnQuitRequested(item, std::move(immediate));
  }
  void updateCycleFinished(const std::optional<UpdateError>& error) override {
    calls.push_back("updateCycleFinished");
    cycleEnds.push_back(error);
    target.lock()->updateCycleFinished(error);
  }
};

}  // namespace kestrune::testing
