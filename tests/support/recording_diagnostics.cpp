/*
 * Keeps diagnostics for tests to inspect. The sink turns each journal entry's private values into
 * strings and appends the entry, and the recorder appends each record whole. Both guard their
 * lists with a mutex and hand out copies, so tests can read them while other threads keep writing.
 */
#include "support/recording_diagnostics.hpp"

#include <algorithm>
#include <utility>

namespace kestrune::testing {

// When a name appears twice, the first value given is returned.
std::optional<std::string> RecordedJournalEntry::privateField(std::string_view name) const {
  for (const auto& [key, value] : privateFields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

RecordingDiagnosticSink::RecordingDiagnosticSink(std::set<JournalLevel> enabledLevels)
    : enabledLevels_(std::move(enabledLevels)) {}

bool RecordingDiagnosticSink::isEnabled(JournalLevel level) const noexcept {
  std::lock_guard lock(mutex_);
  ++enabledChecks_;
  // Without a level set, every level is enabled. Each call counts, including calls that answer
  // false.
  return !enabledLevels_ || enabledLevels_->contains(level);
}

// Every entry is recorded, whatever isEnabled would answer for its level.
void RecordingDiagnosticSink::write(std::string_view category, JournalLevel level, std::string_view publicMessage,
                                    std::span<const JournalPrivateField> privateFields) noexcept {
  RecordedJournalEntry entry{std::string(category), level, std::string(publicMessage), {}};
  for (const auto& field : privateFields) {
    // Integers become decimal text (-5 gives "-5"); the other alternatives are converted to
    // std::string.
    std::string value = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::int64_t>) {
            return std::to_string(v);
          } else {
            return std::string(v);
          }
        },
        field.value);
    entry.privateFields.emplace_back(std::string(field.name), std::move(value));
  }
  // The lock is taken only to append; the conversion above runs unlocked.
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<RecordedJournalEntry> RecordingDiagnosticSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

int RecordingDiagnosticSink::enabledChecks() const {
  std::lock_guard lock(mutex_);
  return enabledChecks_;
}

void RecordingDiagnostics::record(const DiagnosticRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<DiagnosticRecord> RecordingDiagnostics::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<DiagnosticEvent> RecordingDiagnostics::events() const {
  std::lock_guard lock(mutex_);
  std::vector<DiagnosticEvent> result;
  result.reserve(records_.size());
  // Events come back in the order they were recorded.
  for (const auto& r : records_) result.push_back(r.event);
  return result;
}

bool RecordingDiagnostics::contains(DiagnosticEvent event) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [event](const DiagnosticRecord& r) { return r.event == event; });
}

}  // namespace kestrune::testing
