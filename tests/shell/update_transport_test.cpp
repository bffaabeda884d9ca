/*
 * Tests the updater's address rules and bounded download. isHttpsURL and resolveRedirect are
 * checked as pure functions. BoundedFetch::run is driven against MemoryTransport to cover
 * redirects, the size cap, error statuses and cancellation. The curl-backed transport is checked
 * for refusing other protocols before any byte arrives. BoundedFetch follows each redirect hop
 * itself and reports one Failure value for each kind of problem.
 */
#include "shell/update_transport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update_test_support.hpp"

namespace kestrune {
namespace {

TEST(UpdateTransport, OnlyAbsoluteHttpsAddressesWithAHostPass) {
  // Only lower-case https with a host passes; user info, spaces, control characters, backslashes,
  // a leading space and an address thousands of characters long all fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://www.ambervale.com/app-updates/x.xml", true},
      {"https://h", true},
      {"https://h:8443/p?q#f", true},
      {"http://www.ambervale.com/x", false},
      {"HTTPS://h/x", false},
      {"file:///etc/passwd", false},
      {"ftp://h/x", false},
      {"https:///x", false},
      {"https://user@h/x", false},
      {"https://h/a b", false},
      {"https://h/a\nb", false},
      {"https://h/\x7f", false},
      {"https://h/a\\b", false},
      {" https://h/x", false},
      {"https://" + std::string(3000, 'a'), false},
  };
  for (const auto& [url, passes] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(isHttpsURL(url), passes);
  }
}

// Absolute locations come back unchanged even when they use http, because the https check happens
// later. A location starting with "/" keeps the origin's scheme and host but drops its query, and
// "//" keeps only the scheme. Relative and empty locations are rejected.
TEST(UpdateTransport, RedirectsResolveToAbsoluteAddressesOnly) {
  const std::string from = "https://www.ambervale.com/a/b?c=1";
  EXPECT_EQ(resolveRedirect(from, "https://cdn.ambervale.com/x"), "https://cdn.ambervale.com/x");
  EXPECT_EQ(resolveRedirect(from, "http://cdn.ambervale.com/x"), "http://cdn.ambervale.com/x");  // refused later
  EXPECT_EQ(resolveRedirect(from, "/other/path"), "https://www.ambervale.com/other/path");
  EXPECT_EQ(resolveRedirect(from, "//cdn.ambervale.com/x"), "https://cdn.ambervale.com/x");
  EXPECT_EQ(resolveRedirect(from, "relative/path"), std::nullopt);
  EXPECT_EQ(resolveRedirect(from, ""), std::nullopt);
}

TEST(UpdateTransport, ABoundedFetchFollowsHttpsRedirectsAndStopsAtItsCap) {
  testing::MemoryTransport transport;
  const Bytes body(10 * testing::MemoryTransport::kPiece, 7);
  transport.routes["https://a/1"] = {302, "/2", {}};
  transport.routes["https://a/2"] = {301, "https://b/3", {}};
  transport.routes["https://b/3"] = {200, std::nullopt, body};
  std::vector<std::uint64_t> progress;
  const auto fetched = BoundedFetch::run(transport, "https://a/1", "UA", {}, body.size(),
                                         [&](std::uint64_t received) { progress.push_back(received); });
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, body);
  EXPECT_EQ(transport.requests, (std::vector<std::string>{"https://a/1", "https://a/2", "https://b/3"}));
  // Progress reports the running total, so the last value equals the full body size.
  EXPECT_EQ(progress.back(), body.size());

  // With a cap one byte below the body size, the overflow appears only in the tenth and final
  // piece, which is refused after being counted.
  const auto capped = BoundedFetch::run(transport, "https://b/3", "UA", {}, body.size() - 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), BoundedFetch::Failure::tooLarge);
  EXPECT_EQ(transport.delivered["https://b/3"], 2 * body.size());  // the second transfer stopped at its last piece

  // A redirect loop, a redirect to http, an error status, a missing location.
  transport.routes["https://loop/"] = {302, "https://loop/", {}};
  transport.routes["https://down/"] = {302, "http://down/", {}};
  transport.routes["https://gone/"] = {404, std::nullopt, {}};
  transport.routes["https://nowhere/"] = {302, std::nullopt, {}};
  // A URL that redirects to itself ends as unavailable, so the number of hops followed is limited.
  EXPECT_EQ(BoundedFetch::run(transport, "https://loop/", "UA", {}, 10).error(), BoundedFetch::Failure::unavailable);
  transport.requests.clear();
  EXPECT_EQ(BoundedFetch::run(transport, "https://down/", "UA", {}, 10).error(),
            BoundedFetch::Failure::insecureAddress);
  // Only the first address was requested, because the http hop is refused before it is fetched.
  EXPECT_EQ(transport.requests, (std::vector<std::string>{"https://down/"}));
  EXPECT_EQ(BoundedFetch::run(transport, "https://gone/", "UA", {}, 10).error(), BoundedFetch::Failure::unavailable);
  EXPECT_EQ(BoundedFetch::run(transport, "https://nowhere/", "UA", {}, 10).error(), BoundedFetch::Failure::unavailable);

  // Cancelled before or during the transfer.
  bool cancel = false;
  int pieces = 0;
  const auto cancelled = BoundedFetch::run(
      transport, "https://b/3", "UA", {}, body.size(),
      [&](std::uint64_t) {
        // The third progress call sets the flag, and the cancel check is consulted before a fourth
        // piece is reported, so exactly three pieces arrive.
        if (++pieces == 3) cancel = true;
      },
      [&] { return cancel; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), BoundedFetch::Failure::cancelled);
  EXPECT_EQ(pieces, 3);
}

TEST(UpdateTransport, TheLiveTransportRefusesEveryOtherProtocolWithoutSendingAnything) {
  CurlUpdateTransport transport;
  // Each address uses a scheme other than https; the receiver flags any byte, and refusal must
  // come as protocolRefused with nothing received.
  for (const char* url : {"http://127.0.0.1:9/", "file:///etc/hostname", "ftp://127.0.0.1:9/"}) {
    SCOPED_TRACE(url);
    bool received = false;
    const auto response = transport.fetch({url, "TheKestrune/test", std::chrono::milliseconds(1000), 10},
                                          [&](ByteView) { return received = true; });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), TransportError::protocolRefused);
    EXPECT_FALSE(received);
  }
}

}  // namespace
}  // namespace kestrune
