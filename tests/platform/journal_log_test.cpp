/*
 * Tests the journal logging helpers. journalPriority maps levels to syslog priorities, and
 * journalEntryFields builds the field strings of one entry with private values masked.
 * LiveJournalSink filters by level and passes those fields to a sender given to its constructor,
 * so the tests can count sends or make the sender throw or return an error.
 */
#include "platform/journal_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(JournalLog, PrioritiesFollowSyslog) {
  // These are the syslog numbers for debug, info, notice and err; the default level maps to
  // notice.
  EXPECT_EQ(journalPriority(JournalLevel::debug), 7);
  EXPECT_EQ(journalPriority(JournalLevel::info), 6);
  EXPECT_EQ(journalPriority(JournalLevel::defaultLevel), 5);
  EXPECT_EQ(journalPriority(JournalLevel::error), 3);
}

TEST(JournalLog, PrivateValuesAreReplacedByPlaceholders) {
  // Each private field is named in MESSAGE, but its value, whether text or integer, is written as
  // "<private>".
  const JournalPrivateField privateFields[] = {{"failure", std::string_view("secret-text")},
                                               {"count", std::int64_t{424242}}};
  const auto fields = journalEntryFields("thekestrune-decode", "com.ambervale.thekestrune", "xpc",
                                         JournalLevel::defaultLevel, "event=x", privateFields);
  // The whole vector is compared, so field order matters: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER,
  // SUBSYSTEM, then CATEGORY taken from the call.
  EXPECT_EQ(fields, (std::vector<std::string>{"MESSAGE=event=x failure=<private> count=<private>", "PRIORITY=5",
                                              "SYSLOG_IDENTIFIER=thekestrune-decode",
                                              "SUBSYSTEM=com.ambervale.thekestrune", "CATEGORY=xpc"}));
}

TEST(JournalLog, DebugIsSentOnlyWhenEnabled) {
  int sends = 0;
  auto sender = [&](const std::vector<std::string>&) {
    ++sends;
    return 0;
  };
  // The boolean enables debug; when it is false only debug is filtered, and every other level is
  // sent.
  LiveJournalSink quiet("thekestrune", "com.ambervale.thekestrune", false, sender);
  EXPECT_FALSE(quiet.isEnabled(JournalLevel::debug));
  EXPECT_TRUE(quiet.isEnabled(JournalLevel::info));
  EXPECT_TRUE(quiet.isEnabled(JournalLevel::defaultLevel));
  EXPECT_TRUE(quiet.isEnabled(JournalLevel::error));
  quiet.write("ui", JournalLevel::debug, "event=x", {});
  EXPECT_EQ(sends, 0);
  quiet.write("ui", JournalLevel::info, "event=x", {});
  EXPECT_EQ(sends, 1);

  LiveJournalSink verbose("thekestrune", "com.ambervale.thekestrune", true, sender);
  EXPECT_TRUE(verbose.isEnabled(JournalLevel::debug));
  verbose.write("ui", JournalLevel::debug, "event=x", {});
  EXPECT_EQ(sends, 2);
}

TEST(JournalLog, AFailingJournalIsIgnored) {
  // write must absorb both a sender that throws and one that returns a negative status.
  LiveJournalSink sink("thekestrune", "com.ambervale.thekestrune", true,
                       [](const std::vector<std::string>&) -> int { throw std::bad_alloc(); });
  sink.write("ui", JournalLevel::error, "event=x", {});  // must not throw
  LiveJournalSink failing("thekestrune", "com.ambervale.thekestrune", true,
                          [](const std::vector<std::string>&) { return -111; });
  failing.write("ui", JournalLevel::error, "event=x", {});
  // programIdentifier must yield a non-empty name even when no entry was sent.
  EXPECT_FALSE(LiveJournalSink::programIdentifier().empty());
}

}  // namespace
}  // namespace kestrune
