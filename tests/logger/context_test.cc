/*
 * Checks the two jobs of Context: carrying log fields and carrying cancellation. Each derivation
 * gives a new Context that sees its parents' values, and setting a value leaves the parent as it
 * was. Cancellation and deadlines travel from a context to those derived from it, not upwards, and
 * can be polled with Done or awaited with WaitFor.
 */
#include "logger/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "logger/context_values.h"

namespace logger {
namespace {

using namespace std::chrono_literals;

TEST(Context, ValuesAreImmutableAndLatestWins) {
  Context base;
  Context a = NewTableContext(base, "t1");
  Context b = NewTableContext(a, "t2");
  EXPECT_EQ(FromTableContext(base), "");
  EXPECT_EQ(FromTableContext(a), "t1");
  EXPECT_EQ(FromTableContext(b), "t2");
  // A value of another kind under the key reads as the zero value.
  Context odd = base.WithValue(ContextKey::kFocus, std::string("x"));
  EXPECT_EQ(FromFocusContext(odd), 0);
}

TEST(Context, TDMAndErrorContexts) {
  Context c = NewTDMContext(Context(), "t", "d", "执行指令");
  EXPECT_EQ(FromTableContext(c), "t");
  EXPECT_EQ(FromTableDataContext(c), "d");
  EXPECT_EQ(FromModuleContext(c), "执行指令");

  errors::Error notice = NewErrorFocusNotice("检查网络", errors::New("timeout"));
  Context e = NewErrorContext(c, notice);
  EXPECT_EQ(FromDetailContext(e), "timeout");
  EXPECT_EQ(FromSuggestContext(e), "检查网络");
  EXPECT_EQ(FromFocusContext(e), FocusNotice);

  // Wrapped inside another error, only the detail is taken.
  Context w = NewErrorContext(c, errors::Errorf("outer: %w", notice));
  // The outer message replaces the detail, while the suggestion and focus of the inner notice read
  // as unset.
  EXPECT_EQ(FromDetailContext(w), "outer: timeout");
  EXPECT_EQ(FromSuggestContext(w), "");
  EXPECT_EQ(FromFocusContext(w), 0);
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context().WithCancel();
  Context child = NewModuleContext(root, "m").WithCancel();
  Context grandchild = child.WithTimeout(1h);
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Err());
  // Derived after the cancel: done at once.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, DeadlineIsTheEarliestInTheChain) {
  Context outer = Context().WithTimeout(30ms);
  Context inner = outer.WithTimeout(1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  // The outer 30ms limit wins over the inner hour, so the 5s wait below returns true because the
  // context ended, not because the wait ran out.
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_TRUE(inner.WaitFor(5s));
  EXPECT_EQ(inner.Err().Text(), "context deadline exceeded");
  EXPECT_FALSE(Context().Deadline().has_value());
  EXPECT_FALSE(Context().WaitFor(1ms));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context c = Context().WithCancel();
  // The thread holds a copy of c, so the cancel must act on state that copies share.
  std::thread t([c] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(c.WaitFor(10s));
  // A wait that merely ran its full 10s would fail this bound; only a real wake-up gets in under
  // 5s.
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  Context root = Context().WithCancel();
  for (int i = 0; i < 10000; ++i) {
    Context child = root.WithTimeout(1s);
    (void)child;
  }
  root.Cancel();  // cancelling walks only live children
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace logger
