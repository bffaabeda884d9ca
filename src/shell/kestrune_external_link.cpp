/*
 * Builds and checks the addresses of the two pages the application links to. split first checks an
 * address's characters, then breaks it into scheme, authority parts, path, query and fragment.
 * permits compares those parts against fixed values for the page. url hands out buildURL's text
 * only after it passes permits, and falls back from support to the website page.
 */
#include "shell/kestrune_external_link.hpp"

#include <algorithm>

namespace kestrune {

namespace {

// An address split into its generic parts, nothing decoded or resolved.
struct AddressParts {
  std::string scheme;
  // True only when "//" follows the scheme colon; host, user info and port are filled only then.
  bool hasAuthority = false;
  std::optional<std::string> userInfo;
  std::string host;
  std::optional<std::string> port;  // present, even empty, when the authority has a port colon
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// ASCII only, whatever the process locale says.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only the characters an address may hold; a percent sign must start an escape. Anything else
// (spaces, controls, non-ASCII bytes, quotes, backslashes) means the text is not an address.
bool hasOnlyAddressCharacters(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it, so "a%2" fails because the escape runs past
      // the end.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (isAlnum(c)) continue;
    if (kAllowed.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::string lowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return result;
}

std::optional<AddressParts> split(std::string_view address) {
  if (address.empty() || !hasOnlyAddressCharacters(address)) return std::nullopt;
  AddressParts parts;

  // The fragment is cut at the first '#' before the query is sought, so a '?' after the '#' stays
  // in the fragment.
  if (const auto hash = address.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(address.substr(hash + 1));
    address = address.substr(0, hash);
  }
  if (const auto question = address.find('?'); question != std::string_view::npos) {
    parts.query = std::string(address.substr(question + 1));
    address = address.substr(0, question);
  }

  const auto colon = address.find(':');
  // An address with no colon, or one that starts with a colon, has no scheme and is refused.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = address.substr(0, colon);
  if (!isAlpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  parts.scheme = std::string(scheme);
  address = address.substr(colon + 1);

  if (address.starts_with("//")) {
    parts.hasAuthority = true;
    address = address.substr(2);
    const auto slash = address.find('/');
    auto authority = address.substr(0, slash);
    address = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      parts.userInfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view hostPart = authority;
    // A bracketed host keeps its brackets, and anything after the ']' must be a port starting with
    // ':'.
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostPart = authority.substr(0, close + 1);
      const auto rest = authority.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        parts.port = std::string(rest.substr(1));
      }
    } else if (const auto portColon = authority.find(':'); portColon != std::string_view::npos) {
      hostPart = authority.substr(0, portColon);
      parts.port = std::string(authority.substr(portColon + 1));
    }
    // An empty port, as in "h:", passes here; permits then refuses any port at all.
    if (parts.port && !std::all_of(parts.port->begin(), parts.port->end(), isDigit)) {
      return std::nullopt;
    }
    // Brackets anywhere in a host that does not start with '[' are refused.
    if (hostPart.find_first_of("[]") != std::string_view::npos && !hostPart.starts_with('[')) return std::nullopt;
    parts.host = std::string(hostPart);
  }
  parts.path = std::string(address);
  return parts;
}

}  // namespace

std::string_view KestruneExternalLink::path() const {
  switch (page_) {
    case Page::website:
      return "/product/the-kestrune/";
    case Page::support:
      return "/support/";
  }
  return {};
}

std::optional<std::string> KestruneExternalLink::buildURL() const {
  std::string address = "https://";
  address += kWebHost;
  address += path();
  // The assembled text still goes through split, so constants that do not form an address yield
  // nothing.
  if (!split(address)) return std::nullopt;
  return address;
}

bool KestruneExternalLink::permits(std::string_view address) const {
  const auto parts = split(address);
  if (!parts) return false;
  if (lowercased(parts->scheme) != "https") return false;
  // The host is lower-cased before the comparison, so letter case in the address's host is
  // ignored; kWebHost itself is written in lower case.
  if (!parts->hasAuthority || parts->host.empty() || lowercased(parts->host) != kWebHost) return false;
  if (parts->userInfo) return false;
  if (parts->port) return false;
  if (parts->path != path()) return false;
  if (parts->fragment) return false;
  // A bare trailing '?' leaves an empty query, which is accepted; any query text is not.
  if (parts->query && !parts->query->empty()) return false;
  return true;
}

std::optional<std::string> KestruneExternalLink::url(const AppMetadata& /*metadata*/) const {
  // The built address must also pass permits, so a page address that permits would refuse is not
  // handed out.
  if (auto address = buildURL(); address && permits(*address)) return address;
  if (page_ == Page::support) return validatedWebsiteURL();
  return std::nullopt;
}

std::optional<std::string> KestruneExternalLink::validatedWebsiteURL() {
  if (auto address = website.buildURL(); address && website.permits(*address)) return address;
  return std::nullopt;
}

}  // namespace kestrune
