/*
 * Tests ResultsCommandContext::make against a fake ResultsModelView whose answers are plain public
 * fields. A context is made only on the results stage with at least one catalog file. Its flags
 * are read from the model's answers when it is made. Its actions call the three callbacks given to
 * make, or the model's clearResultFilters. A last check calls clearFilters after the test drops
 * its own pointer to the fake.
 */
#include "catalog/results_command_context.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Defaults put the fake on the results stage with three files and every permission granted, so
// each test changes only the answer it is about.
class FakeModel : public ResultsModelView {
 public:
  Stage stageValue = Stage::results;
  std::int64_t files = 3;
  bool filters = false;
  std::int64_t visibleSelected = 0;
  bool mediaWork = true;
  bool fileAction = true;
  bool exportAllowed = true;
  // Counts calls to clearResultFilters so a test can check that the context reached the model.
  int clears = 0;

  Stage stage() const override { return stageValue; }
  std::int64_t catalogFileCount() const override { return files; }
  std::optional<ListingSummary> listing() const override { return std::nullopt; }
  bool listingUnavailable() const override { return false; }
  bool hasResultFilters() const override { return filters; }
  void clearResultFilters() override {
    ++clears;
    filters = false;
  }
  std::int64_t visibleSelectionCount() const override { return visibleSelected; }
  bool canStartMediaWork() const override { return mediaWork; }
  bool canContinueResultFileAction() const override { return fileAction; }
  bool canExportReport() const override { return exportAllowed; }
};

// Each callback counts only when given a counter, so tests that check only flags pass none.
std::optional<ResultsCommandContext> contextOf(const std::shared_ptr<FakeModel>& model, int* found = nullptr,
                                               int* opened = nullptr, int* exported = nullptr) {
  return ResultsCommandContext::make(
      model,
      [found] {
        // The pointer is captured by value and checked on each call, so a null counter makes the
        // callback do nothing.
        if (found) ++*found;
      },
      [opened] {
        if (opened) ++*opened;
      },
      [exported] {
        if (exported) ++*exported;
      });
}

TEST(ResultsCommandContext, PublishedOnlyOnResultsWithFiles) {
  auto model = std::make_shared<FakeModel>();
  for (auto stage :
       {ResultsModelView::Stage::picker, ResultsModelView::Stage::scanning, ResultsModelView::Stage::copying}) {
    model->stageValue = stage;
    EXPECT_FALSE(contextOf(model).has_value());
  }
  model->stageValue = ResultsModelView::Stage::results;
  model->files = 0;
  // Zero files on the results stage also gives no context, and one file is enough.
  EXPECT_FALSE(contextOf(model).has_value());
  model->files = 1;
  EXPECT_TRUE(contextOf(model).has_value());
}

TEST(ResultsCommandContext, FlagsFollowTheModel) {
  auto model = std::make_shared<FakeModel>();
  EXPECT_FALSE(contextOf(model)->canClearFilters);
  model->filters = true;  // a search text was typed
  EXPECT_TRUE(contextOf(model)->canClearFilters);

  EXPECT_FALSE(contextOf(model)->canOpenSelection);  // nothing visible is selected
  model->visibleSelected = 2;
  // Opening needs all three: at least one visible selected file, media work allowed, and the file
  // action allowed. Each later line turns off one of them.
  EXPECT_TRUE(contextOf(model)->canOpenSelection);
  model->mediaWork = false;
  EXPECT_FALSE(contextOf(model)->canOpenSelection);
  model->mediaWork = true;
  model->fileAction = false;
  EXPECT_FALSE(contextOf(model)->canOpenSelection);

  // The export flag copies canExportReport directly.
  EXPECT_TRUE(contextOf(model)->canExportReport);
  model->exportAllowed = false;  // an export is running
  EXPECT_FALSE(contextOf(model)->canExportReport);
}

TEST(ResultsCommandContext, ActionsReachTheScreenAndTheModel) {
  auto model = std::make_shared<FakeModel>();
  model->filters = true;
  int found = 0, opened = 0, exported = 0;
  auto context = contextOf(model, &found, &opened, &exported);
  ASSERT_TRUE(context.has_value());
  context->findPhotos();
  context->openSelection();
  context->exportReport();
  context->clearFilters();
  EXPECT_EQ(found, 1);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(exported, 1);
  EXPECT_EQ(model->clears, 1);
  EXPECT_FALSE(model->hasResultFilters());

  // A context that outlives its model does nothing rather than reach a model that is gone.
  FocusedValues focused{context};
  // The check passes if clearFilters returns once the test's own pointer is gone. Nothing else is
  // asserted.
  model.reset();
  focused.resultsCommands->clearFilters();
}

}  // namespace
}  // namespace kestrune
