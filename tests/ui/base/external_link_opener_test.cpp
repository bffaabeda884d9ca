#include "ui/base/external_link_opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "stand_in_desktop.hpp"

namespace kestrune {
namespace {

TEST(ExternalLinkOpener, HandsTheDesktopOnlyTheCheckedAddress) {
  const testing::StandInDesktop desktop(
      {.lookup = true, .defaultApplication = "org.example.Browser.desktop", .openerExit = 0});
  const AppMetadata metadata(InfoDictionary{}, 2031);
  for (const auto* link : {&KestruneExternalLink::support, &KestruneExternalLink::website}) {
    // A fresh promise is needed for each link, since a promise can be fulfilled only once.
    std::promise<bool> opened;
    openExternalLink(*link, metadata, [&opened](bool answer) { opened.set_value(answer); });
    auto answer = opened.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
  }
  // Waits until both addresses have reached the desktop. The expected list puts the website's
  // address before the support address, even though support is requested first.
  ASSERT_TRUE(desktop.waitForOpened(2));
  EXPECT_EQ(desktop.opened(), (std::vector<std::string>{"https://www.ambervale.com/product/the-kestrune/",
                                                        "https://www.ambervale.com/support/"}));
}

}  // namespace
}  // namespace kestrune
