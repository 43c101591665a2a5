/*
 * Builds successful and failed results to check that a value which can't be copied gets through,
 * and that an error keeps its code and message.
 */
#include "common/result/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace kavlo {
namespace {

Result<std::unique_ptr<int>> make(bool succeed) {
  if (!succeed) return makeError("no value", 7);
  return std::make_unique<int>(42);
}

TEST(Result, HoldsAMoveOnlyValueOrTheErrorItWasGiven) {
  Result<std::unique_ptr<int>> good = make(true);
  ASSERT_TRUE(good);
  // The pointer can't be copied, so value() is called on an rvalue to move it out.
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 42);

  Result<std::unique_ptr<int>> bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 7);
  EXPECT_EQ(bad.error().message, "no value");

  Result<void> done;
  EXPECT_TRUE(done.ok());
  // Without a code, the error gets kGeneric.
  Result<void> failed = makeError("disk full");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, Error::kGeneric);
}

}  // namespace
}  // namespace kavlo
