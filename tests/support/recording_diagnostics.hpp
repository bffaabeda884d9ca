#pragma once
// Test doubles for diagnostics: a journal sink that keeps every entry with its private values,
// and a recorder that keeps every record it is given.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/journal_log.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune::testing {

struct RecordedJournalEntry {
  std::string category;
  JournalLevel level;
  std::string publicMessage;
  // Private values as the sink received them: texts as given, integers in decimal.
  std::vector<std::pair<std::string, std::string>> privateFields;

  // The value of one private field, if it was given.
  std::optional<std::string> privateField(std::string_view name) const;
};

class RecordingDiagnosticSink final : public JournalSink {
 public:
  // By default every level is enabled.
  RecordingDiagnosticSink() = default;
  explicit RecordingDiagnosticSink(std::set<JournalLevel> enabledLevels);

  bool isEnabled(JournalLevel level) const noexcept override;
  void write(std::string_view category, JournalLevel level, std::string_view publicMessage,
             std::span<const JournalPrivateField> privateFields) noexcept override;

  std::vector<RecordedJournalEntry> entries() const;
  // How many times isEnabled was asked.
  int enabledChecks() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::set<JournalLevel>> enabledLevels_;
  std::vector<RecordedJournalEntry> entries_;
  mutable int enabledChecks_ = 0;
};

class RecordingDiagnostics final : public DiagnosticRecording {
 public:
  void record(const DiagnosticRecord& record) override;

  std::vector<DiagnosticRecord> records() const;
  std::vector<DiagnosticEvent> events() const;
  bool contains(DiagnosticEvent event) const;

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticRecord> records_;
};

}  // namespace kestrune::testing
