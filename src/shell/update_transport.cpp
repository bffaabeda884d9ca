/*
 * Fetches update feeds and archives over https only, with libcurl, within limits on size, time and
 * redirects. CurlUpdateTransport::fetch makes one request without following redirects: the bodies
 * of 2xx answers pass through writeBody to the caller's receiver, and it returns the status and
 * any redirect target. BoundedFetch::run calls fetch in a loop. It checks every address with
 * isHttpsURL, turns Location headers into the next address with resolveRedirect, gathers the body
 * under a byte cap with a cancel check, and maps transport errors to its own failures.
 */
#include "shell/update_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace kestrune {

// The text after the switch covers values that are none of the named errors.
std::string description(TransportError error) {
  switch (error) {
    case TransportError::failed:
      return "the request failed";
    case TransportError::timedOut:
      return "the request timed out";
    case TransportError::aborted:
      return "the transfer was stopped";
    case TransportError::protocolRefused:
      return "the address is not https";
  }
  return "unknown transport error";
}

namespace {

// The URL length cap shared by isHttpsURL and resolveRedirect.
constexpr std::size_t kMaxURLLength = 2048;
// A non-2xx answer's body is read only this far, then dropped.
constexpr std::uint64_t kMaxIgnoredBody = 64 * 1024;

// curl_global_init runs once per process, whichever thread fetches first; call_once makes other
// first callers wait for it.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared between fetch and writeBody through CURLOPT_WRITEDATA; it lives on fetch's stack for the
// whole curl_easy_perform call.
struct TransferState {
  CURL* curl = nullptr;
  const UpdateTransport::BodyReceiver* body = nullptr;
  std::uint64_t ignored = 0;
  bool stoppedByReceiver = false;
};

// The curl write callback: returning anything but `length` makes curl end the transfer with a
// write error.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
  // The status is checked on every chunk, so bodies of redirects and errors are only counted,
  // never handed to the receiver; past 64 KiB the transfer is ended and fetch reports it as
  // failed.
  if (status < 200 || status > 299) {
    state->ignored += length;
    return state->ignored > kMaxIgnoredBody ? 0 : length;
  }
  if (!(*state->body)(ByteView(reinterpret_cast<const std::uint8_t*>(data), length))) {
    state->stoppedByReceiver = true;
    return 0;  // curl ends the transfer with a write error
  }
  return length;
}

}  // namespace

std::expected<UpdateTransport::Response, TransportError> CurlUpdateTransport::fetch(const Request& request,
                                                                                    const BodyReceiver& body) {
  // A non-https address is refused before curl is set up.
  if (!isHttpsURL(request.url)) return std::unexpected(TransportError::protocolRefused);
  initialiseCurl();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(TransportError::failed);
  TransferState state{curl.get(), &body};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // https only, for the request and for anything it might be redirected to; redirects are not
  // followed here at all, the caller checks and follows them.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Peer and host name are both verified, and TLS 1.2 is the lowest version allowed.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.c_str());
  // Without signals, timeouts work when fetch runs on a thread other than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that moves less than 1 KiB a second for a minute has stalled.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // A zero timeout sets no overall limit; only the connect and stall limits then apply.
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Zero sets no cap here; otherwise curl ends with CURLE_FILESIZE_EXCEEDED when it learns the
  // body is larger.
  if (request.maxBytes > 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  }
  // No cookies, no stored credentials, no compressed bodies that could expand past the cap.
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);

  const CURLcode code = curl_easy_perform(c);
  // Checked before `code`, because a receiver's refusal reaches curl as an ordinary write error.
  if (state.stoppedByReceiver) return std::unexpected(TransportError::aborted);
  switch (code) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return std::unexpected(TransportError::timedOut);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return std::unexpected(TransportError::protocolRefused);
    // BoundedFetch reports this as tooLarge.
    case CURLE_FILESIZE_EXCEEDED:
      return std::unexpected(TransportError::aborted);
    default:
      return std::unexpected(TransportError::failed);
  }
  Response response;
  long status = 0;
  // With redirects not followed, this is the first answer's status, and REDIRECT_URL holds its
  // Location target.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    response.location = std::string(location);
  }
  return response;
}

bool isHttpsURL(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() > kMaxURLLength || !url.starts_with(scheme)) return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') return false;
  }
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return authority.front() != ':' && authority.front() != '.';
}

std::optional<std::string> resolveRedirect(std::string_view from, std::string_view location) {
  if (location.empty() || location.size() > kMaxURLLength) return std::nullopt;
  const auto schemeEnd = location.find("://");
  const auto firstSlash = location.find('/');
  if (schemeEnd != std::string_view::npos && (firstSlash == std::string_view::npos || schemeEnd < firstSlash)) {
    return std::string(location);  // absolute; its scheme is checked before it is requested
  }
  if (location.starts_with("//")) return "https:" + std::string(location);
  if (!location.starts_with('/')) return std::nullopt;
  if (!isHttpsURL(from)) return std::nullopt;
  const std::size_t authorityStart = std::string_view("https://").size();
  const std::size_t pathStart = from.find_first_of("/?#", authorityStart);
  return std::string(from.substr(0, pathStart)) + std::string(location);
}

std::expected<Bytes, BoundedFetch::Failure> BoundedFetch::run(UpdateTransport& transport, std::string url,
                                                              const std::string& userAgent,
                                                              std::chrono::milliseconds timeout, std::uint64_t maxBytes,
                                                              const std::function<void(std::uint64_t)>& progress,
                                                              const std::function<bool()>& cancelled) {
  // At most kMaxRedirects + 1 requests; a chain longer than that ends as unavailable.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Checked on every hop, so a redirect to a non-https address is refused here.
    if (!isHttpsURL(url)) return std::unexpected(Failure::insecureAddress);
    if (cancelled && cancelled()) return std::unexpected(Failure::cancelled);
    Bytes body;
    bool tooLarge = false;
    bool stopped = false;
    // The body starts empty on each hop; the receiver sees each chunk of a 2xx answer.
    const auto receive = [&](ByteView piece) {
      if (cancelled && cancelled()) {
        stopped = true;
        return false;
      }
      // The body never grows past maxBytes, so this subtraction cannot wrap.
      if (piece.size() > maxBytes - body.size()) {
        tooLarge = true;
        return false;
      }
      body.insert(body.end(), piece.begin(), piece.end());
      if (progress) progress(body.size());
      return true;
    };
    const auto response = transport.fetch({url, userAgent, timeout, maxBytes}, receive);
    // Checked before the response, since a stop by this receiver comes back from fetch as aborted.
    if (tooLarge) return std::unexpected(Failure::tooLarge);
    if (stopped) return std::unexpected(Failure::cancelled);
    if (!response) {
      if (response.error() == TransportError::protocolRefused) return std::unexpected(Failure::insecureAddress);
      // An abort not caused by this receiver is curl's own size cap, so it is reported as
      // tooLarge.
      return std::unexpected(response.error() == TransportError::aborted ? Failure::tooLarge : Failure::unavailable);
    }
    // 304 is not a redirect; it falls through to the status check below and counts as unavailable.
    if (response->status >= 300 && response->status <= 399 && response->status != 304) {
      if (!response->location) return std::unexpected(Failure::unavailable);
      const auto next = resolveRedirect(url, *response->location);
      if (!next) return std::unexpected(Failure::unavailable);
      url = *next;
      continue;
    }
    // Only 200 is accepted; other 2xx answers fail even though their body was received.
    if (response->status != 200) return std::unexpected(Failure::unavailable);
    return body;
  }
  return std::unexpected(Failure::unavailable);
}

}  // namespace kestrune
