#pragma once
// The only web pages the application links to: the maker's product page and support page. An
// address is handed out only after it passed an exact check, so a link can never point anywhere
// else, carry credentials or a query, or fall back to plain http.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_metadata.hpp"

namespace kestrune {

class KestruneExternalLink {
 public:
  enum class Page { website, support };

  // The maker's web host, compared lower-cased.
  static constexpr std::string_view kWebHost = "www.ambervale.com";

  static const KestruneExternalLink website;
  static const KestruneExternalLink support;

  constexpr Page page() const { return page_; }
  // "/product/the-kestrune/" or "/support/".
  std::string_view path() const;

  // The page's checked address. A support address that fails the check gives way to the checked
  // website address; nothing when neither passes. The metadata does not change either address.
  std::optional<std::string> url(const AppMetadata& metadata) const;

  // Whether `address` is exactly this page: https, the maker's host (letter case aside), no user,
  // password or port (not even 443), the path exactly, no fragment and no query item. An address
  // that does not split into its parts is refused.
  bool permits(std::string_view address) const;

  static std::optional<std::string> validatedWebsiteURL();

  friend constexpr bool operator==(KestruneExternalLink, KestruneExternalLink) = default;

 private:
  constexpr explicit KestruneExternalLink(Page page) : page_(page) {}
  // Assembled from its parts, unchecked.
  std::optional<std::string> buildURL() const;

  Page page_;
};

inline constexpr KestruneExternalLink KestruneExternalLink::website{Page::website};
inline constexpr KestruneExternalLink KestruneExternalLink::support{Page::support};

}  // namespace kestrune
