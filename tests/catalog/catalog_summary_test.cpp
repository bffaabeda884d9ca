/*
 * Tests that CatalogSummary::compute folds a list of shared recovered files and an optional shared
 * metadata map into one summary. The summary holds counts by lower-cased type, by camera key and
 * by origin, the sorted camera groups with their display names, and tallies of intact, checked and
 * total files. The fixture helpers build each file and its metadata from the same small id number,
 * so idFor(n) ties a metadata entry to file(n).
 */
#include "catalog/catalog_summary.hpp"

#include <gtest/gtest.h>

#include "catalog_fixtures.hpp"

namespace kestrune {
namespace {

using testing::file;
using testing::idFor;
using testing::listed;
using testing::meta;
using testing::shared;
using testing::sharedMeta;

TEST(CatalogSummary, EmptyCatalogIsTheEmptySummary) {
  // A null metadata pointer and an empty map both give the default summary when there are no
  // files.
  EXPECT_EQ(CatalogSummary::compute({}, nullptr), CatalogSummary{});
  EXPECT_EQ(CatalogSummary::compute({}, emptyMetaMap()), CatalogSummary{});
}

TEST(CatalogSummary, CountsAHandBuiltCatalog) {
  // Tracing the expected counts: jpg is 5 because files 1, 2, 4, 5 and 8 all carry jpg once
  // lower-cased, and the listed names a.jpg and b.jpg count by their extension. Carved is 6
  // because files 1, 2, 3, 6, 7 and 8 are built with file().
  const std::vector<SharedRecoveredFile> files = shared({
      file(1, "jpg"),  // no metadata
      file(2, "JPG"),
      file(3, "cr2"),
      listed(4, "a.jpg", "", RecoveredFileOrigin::listedDeleted),
      listed(5, "b.jpg", "DCIM", RecoveredFileOrigin::listedLive),
      file(6, "heic"),
      file(7, "\u00C9XT"),  // non-ASCII extension lower-cases too
      file(8, "jpg"),
  });
  // Files 1 and 7 get no entry at all, so they count under the empty camera key and are not
  // checked.
  MetaMap metadata;
  metadata[idFor(2)] = meta("EOS R5", "11", Integrity::intact);
  metadata[idFor(3)] = meta("EOS R5", "22", Integrity::partial);
  metadata[idFor(4)] = meta(std::nullopt, std::nullopt, Integrity::failed);  // no model: empty key, no group
  metadata[idFor(5)] = meta("", "9", Integrity::unknown);                    // empty model: a group
  metadata[idFor(6)] = meta("EOS R5", "11", Integrity::intact);
  metadata[idFor(8)] = meta("Z6", std::nullopt, Integrity::partial);

  CatalogSummary expected;
  // The groups are the non-empty camera keys in sorted order. The empty key from files 1, 4 and 7
  // gets a count but no group.
  expected.cameraGroups = {"EOS R5 \u00B7 SN 11", "EOS R5 \u00B7 SN 22", "Unknown camera \u00B7 SN 9", "Z6"};
  expected.cameraDisplayNames = {{"EOS R5 \u00B7 SN 11", "EOS R5 \u00B7 SN 11"},
                                 {"EOS R5 \u00B7 SN 22", "EOS R5 \u00B7 SN 22"},
                                 {"Unknown camera \u00B7 SN 9", "Unknown camera \u00B7 SN 9"},
                                 {"Z6", "Z6"}};
  // The available types are the distinct lower-cased extensions, sorted. The accented one sorts
  // after every ASCII name.
  expected.availableTypes = {"cr2", "heic", "jpg", "\u00E9xt"};
  expected.typeCounts = {{"jpg", 5}, {"cr2", 1}, {"heic", 1}, {"\u00E9xt", 1}};
  // "EOS R5 · SN 11" counts 2 because files 2 and 6 share model and serial. File 5's empty model
  // still makes "Unknown camera · SN 9".
  expected.cameraCounts = {
      {"", 3}, {"EOS R5 \u00B7 SN 11", 2}, {"EOS R5 \u00B7 SN 22", 1}, {"Unknown camera \u00B7 SN 9", 1}, {"Z6", 1}};
  expected.originCounts = {
      {RecoveredFileOrigin::carved, 6}, {RecoveredFileOrigin::listedDeleted, 1}, {RecoveredFileOrigin::listedLive, 1}};
  expected.intact = 2;
  // Checked counts every verdict other than unknown: files 2, 3, 4, 6 and 8 give 5. File 5 is
  // unknown, and files 1 and 7 have no metadata. Intact is files 2 and 6.
  expected.checked = 5;
  expected.total = 8;
  EXPECT_EQ(CatalogSummary::compute(files, sharedMeta(std::move(metadata))), expected);
}

TEST(CatalogSummary, FirstFileNamesTheCameraAndGroupsSortByCodePoint) {
  // Keys sort in code-point order of their canonical forms: "a" after "Z", and a decomposed
  // "É" (E + U+0301) with the composed one after every ASCII letter.
  const std::vector<SharedRecoveredFile> files = shared({file(1), file(2), file(3), file(4)});
  MetaMap metadata;
  metadata[idFor(1)] = meta("alpha");
  // The decomposed spelling is what the expected group keeps, so the key is compared in canonical
  // form but stored as first given.
  metadata[idFor(2)] = meta("E\u0301clair");
  metadata[idFor(3)] = meta("Zeta");
  metadata[idFor(4)] = meta("alpha");
  const auto summary = CatalogSummary::compute(files, sharedMeta(std::move(metadata)));
  // "Zeta" sorts before "alpha" because 'Z' is U+005A and 'a' is U+0061. The É group sorts last
  // because its composed code point U+00C9 follows every ASCII letter.
  EXPECT_EQ(summary.cameraGroups, (std::vector<std::string>{"Zeta", "alpha", "E\u0301clair"}));
  // Files 1 and 4 share the model, so they form one group with a count of 2.
  EXPECT_EQ(summary.cameraCounts.at("alpha"), 2);
}

}  // namespace
}  // namespace kestrune
