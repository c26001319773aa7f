/*
 * Pins down how an error converts to bool, prints and wraps its cause, and how a result converts
 * from either a value or an error.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

namespace errors {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_TRUE(New("x"));
}

TEST(Error, ErrorfWrapsTheW) {
  Error cause = New("disk full");
  Error e = Errorf("write %s: %w", "a.log", cause);
  EXPECT_EQ(e.Text(), "write a.log: disk full");
  // e is a new error; the cause is found through the link that %w keeps.
  EXPECT_TRUE(e.Is(cause));
  EXPECT_FALSE(Errorf("write: %v", cause).Is(cause));  // %v prints, it does not wrap
  EXPECT_EQ(e.Unwrap().Text(), "disk full");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  Result<int> bad = New("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
}

}  // namespace
}  // namespace errors
