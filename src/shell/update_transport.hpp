#pragma once
// How the update engine reaches the maker's web site: one HTTPS request at a time, never
// following a redirect by itself. The engine follows redirects here, so that every address it
// asks for, the first and each one it is redirected to, is checked to be https before any
// request for it is sent. Bodies are capped: a body longer than its cap stops the transfer.
//
// The live transport is libcurl with the https protocol only (also for redirects), the peer and
// its host name verified, time-outs, the User-Agent "TheKestrune/<version>" and nothing else about
// the machine sent. Tests use a transport that answers from memory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "shell/updater.hpp"

namespace kestrune {

enum class TransportError : std::uint8_t {
  failed,  // no answer: name, connection, certificate or protocol failure
  timedOut,
  aborted,          // the body receiver stopped the transfer
  protocolRefused,  // the address is not https
};

std::string description(TransportError error);

class UpdateTransport {
 public:
  struct Request {
    std::string url;
    std::string userAgent;
    // The whole transfer may take no longer (zero: no overall limit; a stalled transfer still
    // ends by the transport's own low-speed limit).
    std::chrono::milliseconds timeout{0};
    // Longest body expected; the transport may refuse a longer announced length at once.
    std::uint64_t maxBytes = 0;
  };
  struct Response {
    int status = 0;
    // The Location header of a redirect, as sent.
    std::optional<std::string> location;
  };
  // Receives the body of a 2xx answer in pieces; false stops the transfer (TransportError::aborted).
  using BodyReceiver = std::function<bool(ByteView piece)>;

  virtual ~UpdateTransport() = default;
  // Blocking; called off the main thread.
  virtual std::expected<Response, TransportError> fetch(const Request& request, const BodyReceiver& body) = 0;
};

// libcurl, https only.
class CurlUpdateTransport final : public UpdateTransport {
 public:
  std::expected<Response, TransportError> fetch(const Request& request, const BodyReceiver& body) override;
};

// An absolute https address with a host, no white space or control characters, no user
// information, of bounded length.
bool isHttpsURL(std::string_view url);

// Where a redirect from `from` to `location` leads: an absolute address as given, or a
// path-absolute one on the same host. Nothing for anything else.
std::optional<std::string> resolveRedirect(std::string_view from, std::string_view location);

// One download through the transport, following at most kMaxRedirects https redirects. Every
// address is checked before it is requested. The body may not exceed `maxBytes`: the transfer
// stops as soon as it would. `progress` (optional) sees the bytes received so far; `cancelled`
// (optional) stops the transfer when it turns true.
struct BoundedFetch {
  static constexpr int kMaxRedirects = 5;

  enum class Failure : std::uint8_t { insecureAddress, unavailable, tooLarge, cancelled };
  static std::expected<Bytes, Failure> run(UpdateTransport& transport, std::string url, const std::string& userAgent,
                                           std::chrono::milliseconds timeout, std::uint64_t maxBytes,
                                           const std::function<void(std::uint64_t received)>& progress = {},
                                           const std::function<bool()>& cancelled = {});
};

}  // namespace kestrune
