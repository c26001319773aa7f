/*
 * Checks the text Sprintf produces for each verb in the table, and how WrapVerbIndex locates the
 * argument of a %w.
 */
#include "strfmt/printf.h"

#include <gtest/gtest.h>

#include "errors/error.h"

namespace strfmt {
namespace {

TEST(Sprintf, VerbsAsMessagesUseThem) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A mismatch between verbs and arguments still yields text: a missing or surplus argument leaves
  // a marker in the output.
  const Case cases[] = {
      {Sprintf("a %d", 5), "a 5"},
      {Sprintf("%s-%s-%s", "p1", "s1", "d1"), "p1-s1-d1"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%f", 2.5), "2.500000"},
      {Sprintf("%.2f", 2.345), "2.35"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%q", std::string("a\"b")), "\"a\\\"b\""},
      {Sprintf("%t", true), "true"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("{braces} %s", "kept"), "{braces} kept"},
      {Sprintf("%v", errors::New("boom")), "boom"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("a", 1), "a%!(EXTRA 1)"},
      {Sprintf("%.2f", "text"), "text"},  // a verb that does not fit prints the value plainly
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, FindsTheWrappedArgument) {
  // The index counts arguments from 0. Here %s takes argument 0 and %w argument 1; %% takes none,
  // and -1 means there is no %w.
  EXPECT_EQ(WrapVerbIndex("a %s b %w"), 1);
  EXPECT_EQ(WrapVerbIndex("100%% %w"), 0);
  EXPECT_EQ(WrapVerbIndex("%s"), -1);
}

}  // namespace
}  // namespace strfmt
