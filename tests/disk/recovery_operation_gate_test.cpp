/*
 * Drives RecoveryOperationGate through scripted call sequences and checks each call's answer, the
 * phase it ends in, whether cancellation is requested and which diagnostics were recorded. run
 * maps one step, written as text, onto the matching gate call and returns its result as text, so
 * each row of the table lists steps and expected answers side by side. Every row starts from a new
 * gate with its own recorder. The remaining tests check phase equality and the fixed cancellation
 * text.
 */
#include "disk/recovery_operation_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_diagnostics.hpp"

namespace kestrune {
namespace {

using Gate = RecoveryOperationGate;
using Terminal = Gate::Terminal;
using Phase = Gate::Phase;

// Text for each outcome, used to print results and, through terminalNamed, to read finish: and
// publish: steps.
std::string name(Terminal outcome) {
  switch (outcome) {
    case Terminal::cancelled:
      return "cancelled";
    case Terminal::failed:
      return "failed";
    case Terminal::completed:
      return "completed";
    case Terminal::completedWithFailures:
      return "completedWithFailures";
  }
  return "?";
}

Terminal terminalNamed(const std::string& text) {
  for (auto outcome : {Terminal::cancelled, Terminal::failed, Terminal::completed, Terminal::completedWithFailures}) {
    if (name(outcome) == text) return outcome;
  }
  // An unknown name fails the test and falls back to failed so the step still runs.
  ADD_FAILURE() << "unknown outcome " << text;
  return Terminal::failed;
}

// Runs one step, written as the table below writes it, and gives its result as text.
std::string run(Gate& gate, const std::string& step) {
  auto b = [](bool value) { return std::string(value ? "true" : "false"); };
  if (step == "validate") return b(gate.beginValidation());
  if (step == "write") return b(gate.beginWriting());
  if (step == "navigate") return b(gate.cancelForNavigation());
  if (step == "cancel") {
    switch (gate.requestCancel()) {
      case Gate::CancelResult::ignored:
        return "ignored";
      case Gate::CancelResult::requested:
        return "requested";
      case Gate::CancelResult::cancelledImmediately:
        return "cancelledImmediately";
    }
  }
  if (step == "validationFailed") {
    // validationFailed gives the outcome the validation ended with, or none when there was no
    // validation to end.
    auto outcome = gate.validationFailed();
    return outcome ? name(*outcome) : "none";
  }
  // 7 and 8 are the lengths of finish: and publish:, leaving the outcome's name.
  if (step.starts_with("finish:")) return b(gate.finish(terminalNamed(step.substr(7))));
  if (step.starts_with("publish:")) return b(gate.claimPublication(terminalNamed(step.substr(8))));
  ADD_FAILURE() << "unknown step " << step;
  return "";
}

struct Step {
  std::string action;
  std::string result;
};

// State expected after the last step: the phase, the cancellation flag, and how many
// recoveryCancelRequested records were made.
struct Row {
  std::string name;
  std::vector<Step> steps;
  Phase phase;
  bool cancellationRequested;
  int cancelRecords;
};

TEST(RecoveryOperationGateTest, Table) {
  // The rows show a gate moving from requested to validating to writing to a terminal phase,
  // refusing steps out of order and, once terminal, answering false to every further validate,
  // write, finish and navigate. Publication is granted once and only for the outcome the gate
  // ended with. An explicit cancel records one event; navigating away sets the flag without
  // recording. Cancelling or navigating before writing starts ends the run at once, except that a
  // cancel during validation only asks it to stop. Navigating during writing returns false but
  // still sets the flag.
  const std::vector<Row> rows = {
      {"a recovery runs through and is published once",
       {{"validate", "true"},
        {"validate", "false"},
        {"write", "true"},
        {"write", "false"},
        {"finish:completed", "true"},
        {"publish:completed", "true"},
        {"publish:completed", "false"}},
       Phase::terminal(Terminal::completed),
       false,
       0},
      {"writing cannot begin before validation",
       {{"write", "false"}, {"finish:completed", "false"}},
       Phase::requested(),
       false,
       0},
      {"a cancel before anything started ends the recovery at once",
       {{"cancel", "cancelledImmediately"},
        {"cancel", "ignored"},
        {"validate", "false"},
        {"write", "false"},
        {"finish:completed", "false"},
        {"publish:completed", "false"},
        {"publish:cancelled", "true"}},
       Phase::terminal(Terminal::cancelled),
       true,
       1},
      {"a cancel during writing only asks the writer to stop",
       {{"validate", "true"},
        {"write", "true"},
        {"cancel", "requested"},
        {"cancel", "ignored"},
        {"navigate", "false"},
        {"finish:cancelled", "true"},
        {"publish:cancelled", "true"}},
       Phase::terminal(Terminal::cancelled),
       true,
       1},
      {"a cancel during validation keeps writing from starting",
       {{"validate", "true"}, {"cancel", "requested"}, {"write", "false"}},
       Phase::validating(),
       true,
       1},
      {"a validation failure after a cancel reads as cancelled",
       {{"validate", "true"}, {"cancel", "requested"}, {"validationFailed", "cancelled"}},
       Phase::terminal(Terminal::cancelled),
       true,
       1},
      {"a validation failure",
       {{"validate", "true"},
        {"validationFailed", "failed"},
        {"validationFailed", "none"},
        {"cancel", "ignored"},
        {"finish:failed", "false"},
        {"publish:cancelled", "false"},
        {"publish:failed", "true"}},
       Phase::terminal(Terminal::failed),
       false,
       0},
      {"a validation failure with no validation running changes nothing",
       {{"validationFailed", "none"}},
       Phase::requested(),
       false,
       0},
      {"leaving before validation",
       {{"navigate", "true"}, {"cancel", "ignored"}, {"validate", "false"}},
       Phase::terminal(Terminal::cancelled),
       true,
       0},
      {"leaving during validation",
       {{"validate", "true"}, {"navigate", "true"}, {"write", "false"}},
       Phase::terminal(Terminal::cancelled),
       true,
       0},
      {"leaving during writing lets the writer end with what it has",
       {{"validate", "true"},
        {"write", "true"},
        {"navigate", "false"},
        {"cancel", "ignored"},
        {"finish:completedWithFailures", "true"}},
       Phase::terminal(Terminal::completedWithFailures),
       true,
       0},
      {"leaving after the end changes nothing",
       {{"validate", "true"}, {"write", "true"}, {"finish:completed", "true"}, {"navigate", "false"}},
       Phase::terminal(Terminal::completed),
       false,
       0},
      {"only cancelled or failed can end a validation",
       {{"validate", "true"},
        {"finish:completed", "false"},
        {"finish:completedWithFailures", "false"},
        {"finish:failed", "true"},
        {"finish:cancelled", "false"}},
       Phase::terminal(Terminal::failed),
       false,
       0},
      {"only cancelled can end a recovery that never started",
       {{"finish:failed", "false"}, {"finish:completed", "false"}, {"finish:cancelled", "true"}},
       Phase::terminal(Terminal::cancelled),
       false,
       0},
      {"nothing is published before the end",
       {{"validate", "true"}, {"publish:failed", "false"}, {"validationFailed", "failed"}, {"publish:failed", "true"}},
       Phase::terminal(Terminal::failed),
       false,
       0},
  };

  // A new gate and recorder per row keep rows from affecting each other.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto diagnostics = std::make_shared<testing::RecordingDiagnostics>();
    Gate gate(diagnostics);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      EXPECT_EQ(run(gate, row.steps[i].action), row.steps[i].result) << "step " << i << ": " << row.steps[i].action;
    }
    EXPECT_EQ(gate.phase(), row.phase);
    EXPECT_EQ(gate.isCancellationRequested(), row.cancellationRequested);
    const auto records = diagnostics->records();
    // Counts cancel events carrying no extra detail; the size check below then shows no other
    // event of any kind was recorded.
    EXPECT_EQ(std::count(records.begin(), records.end(),
                         DiagnosticRecord{DiagnosticEvent::recoveryCancelRequested, std::nullopt, std::nullopt}),
              row.cancelRecords);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(row.cancelRecords)) << "no other event is recorded";
  }
}

// Terminal phases compare by outcome; writing and validating differ and carry no outcome.
TEST(RecoveryOperationGateTest, PhaseEqualityLooksAtTheOutcomeOfTerminalPhasesOnly) {
  EXPECT_EQ(Phase::terminal(Terminal::failed), Phase::terminal(Terminal::failed));
  EXPECT_NE(Phase::terminal(Terminal::failed), Phase::terminal(Terminal::cancelled));
  EXPECT_NE(Phase::writing(), Phase::validating());
  EXPECT_EQ(Phase::writing().outcome(), std::nullopt);
  EXPECT_EQ(Phase::terminal(Terminal::completed).outcome(), Terminal::completed);
}

TEST(RecoveryOperationGateTest, CancelledBeforeWritingText) {
  EXPECT_EQ(Gate::cancelledBeforeWritingDescription(), "Recovery cancelled before any files were written.");
}

}  // namespace
}  // namespace kestrune
