/*
 * Tests VariantError, which holds exactly one of its case types. A bare case converts into it, for
 * example through std::unexpected. Callers ask which case it holds with is, getIf, which is null
 * for the other case, and the variant index. Two errors are equal only when both the case and the
 * payload match.
 */
#include "platform/variant_error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace kestrune {
namespace {

struct SampleErrorCases {
  struct Failed {
    int code = 0;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Named {
    std::string text;
    friend bool operator==(const Named&, const Named&) = default;
  };
  using Base = VariantError<Failed, Named>;
};

// Deriving from the cases struct lets SampleError::Failed name a case, while Base supplies the
// converting constructors.
class SampleError : public SampleErrorCases, public SampleErrorCases::Base {
 public:
  using Base::Base;
};

std::expected<int, SampleError> failing() { return std::unexpected(SampleError::Failed{5}); }

TEST(VariantError, ConvertsFromACaseAndTellsItsCase) {
  const auto result = failing();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<SampleError::Failed>());
  EXPECT_FALSE(result.error().is<SampleError::Named>());
  ASSERT_NE(result.error().getIf<SampleError::Failed>(), nullptr);
  EXPECT_EQ(result.error().getIf<SampleError::Failed>()->code, 5);
  EXPECT_EQ(result.error().getIf<SampleError::Named>(), nullptr);
  // Failed is the first template argument, so its index is 0.
  EXPECT_EQ(result.error().value().index(), 0u);
}

TEST(VariantError, ComparesCaseAndPayload) {
  const SampleError named = SampleError::Named{"a"};
  const SampleError copy = named;
  EXPECT_EQ(copy, named);
  EXPECT_EQ(named, SampleError::Named{"a"});
  EXPECT_NE(named, SampleError::Named{"b"});
  // Different cases compare unequal even when both payloads are default.
  EXPECT_NE(SampleError(SampleError::Failed{0}), SampleError(SampleError::Named{}));
}

}  // namespace
}  // namespace kestrune
