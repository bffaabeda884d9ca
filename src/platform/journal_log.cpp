// Turns a log call into systemd journal fields and sends them through a replaceable sender, with
// private values reduced to their names. journalPriority maps levels to syslog numbers, and
// journalEntryFields builds the MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, SUBSYSTEM and CATEGORY texts
// in that order. LiveJournalSink filters by level, then hands those texts to its sender, which
// defaults to sendToJournal. The define stops sd-journal's macros from adding the caller's code
// location to each entry.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include "platform/journal_log.hpp"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <string>

namespace kestrune {

// A value outside the four enumerators falls through the switch to the default priority 5.
int journalPriority(JournalLevel level) noexcept {
  switch (level) {
    case JournalLevel::debug:
      return 7;
    case JournalLevel::info:
      return 6;
    case JournalLevel::defaultLevel:
      return 5;
    case JournalLevel::error:
      return 3;
  }
  return 5;
}

std::vector<std::string> journalEntryFields(std::string_view syslogIdentifier, std::string_view subsystem,
                                            std::string_view category, JournalLevel level,
                                            std::string_view publicMessage,
                                            std::span<const JournalPrivateField> privateFields) {
  // Each private field only adds its name, e.g. message "opened" with field "path" gives
  // "MESSAGE=opened path=<private>".
  std::string message = "MESSAGE=";
  message.append(publicMessage);
  for (const auto& field : privateFields) {
    // The value is deliberately not read: only the placeholder leaves the process.
    message.append(" ").append(field.name).append("=<private>");
  }
  std::vector<std::string> fields;
  fields.reserve(5);
  fields.push_back(std::move(message));
  fields.push_back("PRIORITY=" + std::to_string(journalPriority(level)));
  fields.push_back(std::string("SYSLOG_IDENTIFIER=").append(syslogIdentifier));
  fields.push_back(std::string("SUBSYSTEM=").append(subsystem));
  fields.push_back(std::string("CATEGORY=").append(category));
  return fields;
}

namespace {

// One iovec per field points into the caller's strings, so fields must outlive the call; the
// lengths are explicit, so no terminator is sent, and the const_cast only satisfies iovec's
// non-const base pointer.
int sendToJournal(const std::vector<std::string>& fields) {
  std::vector<iovec> vectors;
  vectors.reserve(fields.size());
  for (const auto& field : fields) {
    vectors.push_back(iovec{const_cast<char*>(field.data()), field.size()});
  }
  return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace

LiveJournalSink::LiveJournalSink(std::string syslogIdentifier, std::string subsystem, bool debugEnabled, Sender sender)
    : syslogIdentifier_(std::move(syslogIdentifier)),
      subsystem_(std::move(subsystem)),
      debugEnabled_(debugEnabled),
      sender_(sender ? std::move(sender) : Sender(sendToJournal)) {}

bool LiveJournalSink::isEnabled(JournalLevel level) const noexcept {
  return level != JournalLevel::debug || debugEnabled_;
}

void LiveJournalSink::write(std::string_view category, JournalLevel level, std::string_view publicMessage,
                            std::span<const JournalPrivateField> privateFields) noexcept {
  if (!isEnabled(level)) return;
  try {
    // errno is restored so that a failed journal send never leaves a changed errno behind for the
    // caller.
    int saved = errno;
    // A journal that is not running (containers, early boot) loses the entry; logging must
    // never change what the caller does.
    (void)sender_(journalEntryFields(syslogIdentifier_, subsystem_, category, level, publicMessage, privateFields));
    errno = saved;
  } catch (...) {
    // Out of memory while formatting: the entry is dropped.
  }
}

std::string LiveJournalSink::programIdentifier() {
  // program_invocation_short_name is glibc's basename of argv[0]; empty or missing gives the
  // fallback.
  const char* name = program_invocation_short_name;
  if (name == nullptr || *name == '\0') return "thekestrune";
  return name;
}

}  // namespace kestrune
