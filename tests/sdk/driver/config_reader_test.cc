/*
 * Exercises configuration loading from the directory search through YAML parsing to decoding into
 * a struct. Text enters through ReadConfigFile, ReadConfigText or ParseYaml, and UnmarshalKey then
 * fills Sample, with environment values winning over defaults. A returned error tests as true, so
 * ASSERT_FALSE around a read or decode means that it succeeded.
 */
#include "sdk/driver/config_reader.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "json/duration.h"

namespace sdk::driver {
namespace {

// Files are added from lowest to highest precedence, so each read with the same reader must prefer
// the new file to those still in the directory: config.json beats config.yaml, which beats config.
TEST(ConfigFile, SearchOrderAndYamlWhateverTheExtension) {
  fixtures::TempDir dir;
  dir.Write("config", "a: plain\n");
  ConfigReader r;
  ASSERT_FALSE(r.ReadConfigFile(dir.path()));
  EXPECT_EQ(r.Get("a")->as_string(), "plain");
  dir.Write("config.yaml", "a: yaml\n");
  ASSERT_FALSE(r.ReadConfigFile(dir.path()));
  EXPECT_EQ(r.Get("a")->as_string(), "yaml");
  dir.Write("config.json", "a: json-named yaml\nb: [1, 2]\n");  // YAML, not JSON
  ASSERT_FALSE(r.ReadConfigFile(dir.path()));
  EXPECT_EQ(r.Get("a")->as_string(), "json-named yaml");
  EXPECT_EQ(r.config_file(), dir.File("config.json"));
}

TEST(ConfigFile, MissingOrBrokenFilesAreErrors) {
  fixtures::TempDir dir;
  ConfigReader r;
  auto err = r.ReadConfigFile(dir.path());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Not Found"), std::string::npos);
  std::filesystem::create_directories(dir.File("config.yaml"));  // a directory is not a file
  EXPECT_TRUE(r.ReadConfigFile(dir.path()));
  dir.Write("config", "a: [1, 2\n");
  EXPECT_TRUE(r.ReadConfigFile(dir.path()));
  // Well-formed YAML, but the root has to be a mapping.
  dir.Write("config", "- just\n- a list\n");
  EXPECT_TRUE(r.ReadConfigFile(dir.path()));
}

TEST(ConfigFile, DirectoryExpandsVariables) {
  setenv("CFG_TEST_DIR", "/tmp/cfg", 1);
  const char* home = getenv("HOME");
  EXPECT_EQ(ExpandConfigDir("${CFG_TEST_DIR}/etc"), "/tmp/cfg/etc");
  EXPECT_EQ(ExpandConfigDir("$CFG_TEST_DIR/etc"), "/tmp/cfg/etc");
  EXPECT_EQ(ExpandConfigDir("$HOME/etc"), std::string(home) + "/etc");
  // An unset variable expands to nothing, and the resulting /a//b is cleaned to /a/b.
  EXPECT_EQ(ExpandConfigDir("/a/$UNSET_CFG_TEST_VAR/b"), "/a/b");
  EXPECT_EQ(ExpandConfigDir("rel"), (std::filesystem::current_path() / "rel").string());
}

TEST(Yaml, ScalarsAsYamlReadsThem) {
  // Quotes keep "60" a string, and 60s is text because it is not a number as a whole. Both ~ and
  // an empty value are null. The value of big is 2^64 - 1, past the signed range, hence as_uint
  // below.
  auto v = ParseYaml(
      "i: 60\nq: \"60\"\nf: 1.5\nb: true\nB: False\nn: ~\ne:\nh: 0x1F\no: 0o17\ns: 60s\n"
      "big: 18446744073709551615\nneg: -3\nl: [a, 1]\n");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  const auto& o = v->as_object();
  EXPECT_EQ(o.Find("i")->as_int(), 60);
  EXPECT_EQ(o.Find("q")->as_string(), "60");
  EXPECT_EQ(o.Find("f")->as_double(), 1.5);
  EXPECT_EQ(o.Find("b")->as_bool(), true);
  EXPECT_EQ(o.Find("B")->as_bool(), false);
  EXPECT_TRUE(o.Find("n")->is_null());
  EXPECT_TRUE(o.Find("e")->is_null());
  EXPECT_EQ(o.Find("h")->as_int(), 31);
  EXPECT_EQ(o.Find("o")->as_int(), 15);
  EXPECT_EQ(o.Find("s")->as_string(), "60s");
  EXPECT_EQ(o.Find("big")->as_uint(), 18446744073709551615ull);
  EXPECT_EQ(o.Find("neg")->as_int(), -3);
  EXPECT_EQ(o.Find("l")->as_array().size(), 2u);
}

// Each level lists the one before it ten times: a holds 10 scalars, b 100, and j would hold 10^10
// once expanded, from a document of under a kilobyte. The message is checked too, so that a syntax
// error cannot pass for the size limit.
TEST(Yaml, AliasBombsAreRefused) {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
    doc += "]\n";
    prev = c;
  }
  auto v = ParseYaml(doc);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().Text().find("too large"), std::string::npos);
}

struct Sample {
  std::int64_t Port = 0;
  bool On = false;
  json::Duration Wait{};
  std::vector<std::string> Brokers;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Sample, Port, "port"), JSON_FIELD(Sample, On, "on"),
                           JSON_FIELD(Sample, Wait, "wait"),
                           JSON_FIELD(Sample, Brokers, "brokers"));
  }
};

TEST(ConfigDecode, TextsConvertToTheFieldsTypes) {
  std::map<std::string, std::string> env{
      {"S.PORT", "0x10"}, {"S.ON", "1"}, {"S.WAIT", "1m30s"}, {"S.BROKERS", "a:1,b:2"}};
  ConfigReader r;
  // The map is captured by reference, so later edits to env are seen by the next UnmarshalKey.
  // Keys arrive in upper case with their dots kept: s.port is looked up as S.PORT.
  r.SetEnvLookup([&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // Each default differs from the environment's value, so the checks below fail if a default wins.
  r.SetDefault("s.port", 1);
  r.SetDefault("s.on", false);
  r.SetDefault("s.wait", "5s");
  r.SetDefault("s.brokers", json::Value(json::Array{"x"}));
  Sample s;
  ASSERT_FALSE(r.UnmarshalKey("s", s));
  EXPECT_EQ(s.Port, 16);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Wait, std::chrono::seconds(90));
  EXPECT_EQ(s.Brokers, (std::vector<std::string>{"a:1", "b:2"}));

  struct Bad {
    const char* key;
    const char* value;
  };
  // A boolean may be 1 but not yes, a duration text of 60 lacks its unit, and the last number is
  // beyond 64 bits.
  for (const Bad& b : {Bad{"S.PORT", "abc"}, Bad{"S.ON", "yes"}, Bad{"S.WAIT", "60"},
                       Bad{"S.PORT", "99999999999999999999"}}) {
    // Restored after each case, so that exactly one value is bad at a time.
    auto saved = env;
    env[b.key] = b.value;
    Sample t;
    auto err = r.UnmarshalKey("s", t);
    EXPECT_TRUE(err) << b.key << "=" << b.value;
    env = saved;
  }
  // Zero is the duration text accepted here without a unit.
  env["S.WAIT"] = "0";
  Sample z;
  ASSERT_FALSE(r.UnmarshalKey("s", z));
  EXPECT_EQ(z.Wait.count(), 0);
}

TEST(ConfigDecode, KeysIgnoreCaseAndUnknownOnesAreSkipped) {
  ConfigReader r;
  r.SetEnvLookup([](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(r.ReadConfigText("S:\n  PORT: 7\n  Wait: 60\n  extra: 1\n"));
  Sample s;
  ASSERT_FALSE(r.UnmarshalKey("s", s));
  EXPECT_EQ(s.Port, 7);
  EXPECT_EQ(s.Wait.count(), 60);  // an unquoted number is nanoseconds
  EXPECT_EQ(r.Get("s.port")->as_int(), 7);
  EXPECT_FALSE(r.Get("s.nothing").has_value());
}

}  // namespace
}  // namespace sdk::driver
