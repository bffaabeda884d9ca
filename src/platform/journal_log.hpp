#pragma once
// Structured entries to the systemd journal, the one log both programs write.
//
// The journal has no notion of private arguments that are hidden unless private data is shown:
// whatever is sent is stored and readable by anyone who may read the journal. A caller therefore
// hands its private values to the sink separately from the public message; the live sink sends
// only the field names with the placeholder "<private>" and never the values. A recording sink
// (tests) keeps the values so that what was recorded can be checked.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune {

// Journal priorities follow syslog: debug 7, info 6, default (notice) 5, error 3.
enum class JournalLevel { debug, info, defaultLevel, error };

int journalPriority(JournalLevel level) noexcept;

// One value that must never reach persistent storage in clear.
struct JournalPrivateField {
  std::string_view name;
  std::variant<std::string_view, std::int64_t> value;
};

class JournalSink {
 public:
  virtual ~JournalSink() = default;

  // Cheap; callers format nothing for a level that is not enabled.
  virtual bool isEnabled(JournalLevel level) const noexcept = 0;

  // Writes one entry. publicMessage is stored as given; each private field appears in the
  // stored message as " <name>=<private>" after it. Never fails and never throws.
  virtual void write(std::string_view category, JournalLevel level, std::string_view publicMessage,
                     std::span<const JournalPrivateField> privateFields) noexcept = 0;
};

// The journal entry's fields as "KEY=value" texts, in the order sent. Exposed so that the exact
// entry can be checked without a running journal.
std::vector<std::string> journalEntryFields(std::string_view syslogIdentifier, std::string_view subsystem,
                                            std::string_view category, JournalLevel level,
                                            std::string_view publicMessage,
                                            std::span<const JournalPrivateField> privateFields);

class LiveJournalSink final : public JournalSink {
 public:
  // Sends the prepared fields; returns 0 or a negative errno like sd_journal_sendv.
  using Sender = std::function<int(const std::vector<std::string>& fields)>;

  // Every level but debug is enabled; debug only when debugEnabled. The sender defaults to
  // sd_journal_sendv.
  LiveJournalSink(std::string syslogIdentifier, std::string subsystem, bool debugEnabled, Sender sender = {});

  bool isEnabled(JournalLevel level) const noexcept override;
  void write(std::string_view category, JournalLevel level, std::string_view publicMessage,
             std::span<const JournalPrivateField> privateFields) noexcept override;

  // The short name of the running program ("thekestrune", "thekestrune-decode"), or
  // "thekestrune" when the system does not know it.
  static std::string programIdentifier();

 private:
  std::string syslogIdentifier_;
  std::string subsystem_;
  bool debugEnabled_;
  Sender sender_;
};

}  // namespace kestrune
