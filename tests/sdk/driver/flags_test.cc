/*
 * Checks how a FlagSet turns an argument list into flag values, error texts and help output. Flags
 * are registered first, then Parse runs over the arguments, and the tests read the results through
 * Lookup for string flags and On for switches. Parse returns an error object that is false on
 * success, so ASSERT_FALSE means the arguments were accepted.
 */
#include "sdk/driver/flags.h"

#include <gtest/gtest.h>

namespace sdk::driver {
namespace {

FlagSet Make() {
  FlagSet f("prog");
  f.String("project", "default", "项目id");
  f.String("config", "./etc/", "配置文件");
  return f;
}

TEST(Flags, BothLongFormsAndPositionals) {
  FlagSet f = Make();
  // A positional before or between flags does not end flag parsing: "pos" comes first, yet both
  // flags after it are still set.
  ASSERT_FALSE(f.Parse({"pos", "--project", "p1", "--config=/x", "other"}));
  EXPECT_EQ(f.Lookup("project")->value, "p1");
  EXPECT_TRUE(f.Lookup("project")->changed);
  EXPECT_EQ(f.Lookup("config")->value, "/x");
  FlagSet g = Make();
  // After a bare "--" everything is positional, so "--project" is no longer a flag here and the
  // default stays.
  ASSERT_FALSE(g.Parse({"--", "--project", "p1"}));
  EXPECT_FALSE(g.Lookup("project")->changed);
  EXPECT_EQ(g.Lookup("project")->value, "default");
  FlagSet h = Make();
  // An empty value after "=" counts as given: it replaces the default and marks the flag as
  // changed.
  ASSERT_FALSE(h.Parse({"--project="}));
  EXPECT_TRUE(h.Lookup("project")->changed);
  EXPECT_EQ(h.Lookup("project")->value, "");
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--nope", "1"}, "unknown flag: --nope"},
      {{"--project"}, "flag needs an argument: --project"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"---project", "a"}, "bad flag syntax: ---project"},
  };
  for (const auto& c : cases) {
    FlagSet f = Make();
    EXPECT_EQ(f.Parse(c.args).Text(), c.want);
  }
  for (const char* help : {"-h", "--help"}) {
    FlagSet f = Make();
    EXPECT_TRUE(f.Parse({help}).Is(FlagSet::ErrHelp()));
  }
}

TEST(Flags, SwitchesTakeNoArgument) {
  FlagSet f = Make();
  f.Bool("version", "版本");
  f.Bool("check", "检查");
  // A switch must not swallow the argument after it. The only way to turn one off on the command
  // line shown here is the "=false" form.
  ASSERT_FALSE(f.Parse({"--version", "--project", "p1", "--check=false"}));
  EXPECT_TRUE(f.On("version"));
  EXPECT_FALSE(f.On("check"));
  EXPECT_FALSE(f.On("project"));
  EXPECT_EQ(f.Lookup("project")->value, "p1");
  FlagSet g = Make();
  g.Bool("version", "版本");
  EXPECT_EQ(g.Parse({"--version=yes"}).Text(),
            "invalid argument \"yes\" for \"--version\" flag: not true or false");
  const std::string u = g.Usage();
  // Spaces right after the name show that a switch is listed without the type word a string flag
  // gets.
  EXPECT_NE(u.find("      --version   "), std::string::npos) << u;
  EXPECT_EQ(u.find("--version string"), std::string::npos) << u;
}

TEST(Flags, UsageListsEveryFlagWithHelpAndDefault) {
  std::string u = Make().Usage();
  EXPECT_NE(u.find("Usage of prog:"), std::string::npos);
  EXPECT_NE(u.find("--config string"), std::string::npos);
  EXPECT_NE(u.find("配置文件 (default \"./etc/\")"), std::string::npos);
  EXPECT_NE(u.find("项目id (default \"default\")"), std::string::npos);
}

}  // namespace
}  // namespace sdk::driver
