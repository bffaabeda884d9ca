#include "shell/kestrune_external_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(KestruneExternalLink, PermitsOnlyTheExactAddressOfThePage) {
  struct Case {
    std::string address;
    bool website;
    bool support;
  };
  const std::vector<Case> cases = {
      {"https://www.ambervale.com/product/the-kestrune/", true, false},
      {"https://www.ambervale.com/support/", false, true},
      {"HTTPS://WWW.AMBERVALE.COM/support/", false, true},
      {"https://www.ambervale.com/support/?", false, true},  // an empty query has no item
      {"http://www.ambervale.com/support/", false, false},
      {"https://www.ambervale.com:443/support/", false, false},
      {"https://www.ambervale.com:/support/", false, false},
      {"https://www.ambervale.com/support", false, false},
      {"https://www.ambervale.com/Support/", false, false},
      {"https://www.ambervale.com/%73upport/", false, false},
      {"https://www.ambervale.com/support/?ref=about", false, false},
      {"https://www.ambervale.com/support/?&", false, false},
      {"https://www.ambervale.com/support/#top", false, false},
      {"https://www.ambervale.com/support/#", false, false},
      {"https://user@www.ambervale.com/support/", false, false},
      {"https://user:secret@www.ambervale.com/support/", false, false},
      {"https://@www.ambervale.com/support/", false, false},
      {"https://www.ambervale.com.evil.example/support/", false, false},
      {"https://evil.example/support/", false, false},
      {"https://www.ambervale.com./support/", false, false},
      {"https:///support/", false, false},
      {"https:www.ambervale.com/support/", false, false},
      {"//www.ambervale.com/support/", false, false},
      {"/support/", false, false},
      {"https://www.ambervale.com/support/ ", false, false},
      {"https://www.ambervale.com/sup port/", false, false},
      {"https://www.ambervale.com/support/%zz", false, false},
      {"https://www.ambervale.com\\@evil.example/support/", false, false},
      {std::string("https://www.ambervale.com/support/\0x", 37), false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(KestruneExternalLink::website.permits(c.address), c.website);
    EXPECT_EQ(KestruneExternalLink::support.permits(c.address), c.support);
  }
}

TEST(KestruneExternalLink, HandsOutOnlyCheckedAddresses) {
  const AppMetadata metadata(InfoDictionary{}, 2031);
  const auto website = KestruneExternalLink::website.url(metadata);
  const auto support = KestruneExternalLink::support.url(metadata);
  ASSERT_TRUE(website && support);
  EXPECT_EQ(*website, "https://www.ambervale.com/product/the-kestrune/");
  EXPECT_EQ(*support, "https://www.ambervale.com/support/");
  EXPECT_EQ(KestruneExternalLink::validatedWebsiteURL(), website);
  EXPECT_TRUE(KestruneExternalLink::website.permits(*website));
  EXPECT_FALSE(KestruneExternalLink::website.permits(*support)) << "the paths differ";

  // The metadata does not change either address.
  AppMetadata other(InfoDictionary{{"name", std::string("Other")}, {"version", std::string("9")}}, 1999);
  EXPECT_EQ(KestruneExternalLink::website.url(other), website);
  EXPECT_EQ(KestruneExternalLink::support.url(other), support);
}

}  // namespace
}  // namespace kestrune
