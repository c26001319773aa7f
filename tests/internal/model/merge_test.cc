// Decoding the instance configuration and the two merges, as tables of cases.

#include "internal/model/merge.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

using namespace internal::model;

// A decoding failure is reported with its text but does not stop the test, so the checks after it
// run on whatever was filled in.
InstanceConfig Decode(const std::string& text) {
  InstanceConfig c;
  auto err = json::Unmarshal(text, c);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// Turns tags into short strings so that order, duplicates and names compare at once: id b with
// name t gives b:t, and a tag without a name gives the bare id.
std::vector<std::string> TagIds(const std::vector<Tag>& tags) {
  std::vector<std::string> ids;
  for (const auto& t : tags) ids.push_back(t.ID + (t.Name.empty() ? "" : ":" + t.Name));
  return ids;
}

TEST(Model, DecodeRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The timeout and the retry count must be whole numbers: 1.5 and 2.5 fail, 3 passes. A value of
  // the wrong type fails too, while null and unknown keys do not.
  const Case cases[] = {
      {R"({"TABLES":[{"ID":"t1","Devices":[{"id":"d"}]}]})", true},  // keys in any case
      {R"({"tables":[{"id":"t1","device":{"commands":[{"ops":[{"responseTimeout":1.5}]}]}}]})",
       false},
      {R"({"device":{"commands":[{"ops":[{"commandRetryCount":2.5}]}]}})", false},
      {R"({"tables":[{"devices":[{"device":{"commands":[{"ops":[{"responseTimeout":3}]}]}}]}]})",
       true},
      {R"({"tables":"no"})", false},
      {R"({"device":{"settings":{"qos":"1"}}})", false},
      {R"({"unknown":1,"device":{"settings":{"qos":null,"sslsecure":null}}})", true},
  };
  for (const auto& c : cases) {
    InstanceConfig out;
    // Unmarshal gives an error that is true on failure, so its negation is compared with ok.
    EXPECT_EQ(!json::Unmarshal(c.json, out), c.ok) << c.json;
  }
  auto c = Decode(R"({"device":{"tags":[{"id":"a","dataType":"number","fixed":2}],
    "commands":[{"name":"c","ops":[{"value":5,"param":"p"}],"params":{"P":1}}],
    "settings":{"qos":null}}})");
  EXPECT_EQ(c.Device.Tags[0].DataType, "number");
  EXPECT_EQ(c.Device.Tags[0].Fixed, 2);
  EXPECT_EQ(c.Device.Commands[0].Ops[0].Value, json::Value(5.0));  // "value" matches "Value"
  EXPECT_EQ(c.Device.Commands[0].Params.count("P"), 1u);           // map keys verbatim
  // Null counts as not given, which leaves the setting open for a default.
  EXPECT_FALSE(c.Device.Settings.Qos.has_value());
}

TEST(Model, BlankIsUnicodeWhiteSpace) {
  EXPECT_TRUE(isEmptyString(std::optional<std::string>()));
  // Beyond the ASCII blanks this holds an ideographic space, a no-break space and an em space.
  EXPECT_TRUE(isEmptyString(std::string(" \t\r\n\u3000\u00a0\u2003")));
  EXPECT_FALSE(isEmptyString(std::string(" x ")));
  EXPECT_EQ(TrimSpace("\u3000 a b \u2028"), "a b");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // invalid UTF-8 is kept, never taken for space
}

TEST(Model, DefaultScript) {
  // The length is in bytes and exact, so an edit that changes it must change this number too.
  EXPECT_EQ(DefaultScript().size(), 631u);
  EXPECT_NE(DefaultScript().find("function ParseHandle(topic, package)"), std::string::npos);
  EXPECT_NE(DefaultScript().find("function CommandHandle(topic, id, op)"), std::string::npos);
}

TEST(Merge, InstanceDefaultsAndSettings) {
  auto inst = Decode(R"({"device":{"settings":{"server":" tcp://i:1 ","username":" u ",
      "password":"pw","topic":" it ","clientId":" cid ","javascript":"  ","ssl":" ",
      "cafile":" /ca "}},
    "tables":[{"id":"t1","device":{"settings":{"server":"  ","ssl":" true","usenodetopic":true}}},
              {"id":"t2","device":{"settings":{"server":" tcp://t:2 ","qos":2,"javascript":"x","sslsecure":false}}}]})");
  // Runs before the merges: the qos of 0 in t1 and the ssl of false in t2 start here.
  instanceConfigDefaultVault(inst);
  const Settings& s = inst.Device.Settings;
  EXPECT_EQ(s.UseNodeTopic, false);
  EXPECT_EQ(s.Qos, 0.0);
  EXPECT_EQ(s.Ssl, "false");
  EXPECT_EQ(s.CertType, "");
  EXPECT_EQ(s.CaFile, " /ca ");  // not blank: kept
  EXPECT_EQ(s.SslSecure, true);
  // t1's server is two spaces, so the instance's is taken and loses its outer spaces. A table
  // value that is not blank wins untouched, as ssl does.
  auto t1 = mergeInstAndTableConfig(logger::Context(), inst, inst.Tables[0]).Device.Settings;
  EXPECT_EQ(t1.Server, "tcp://i:1");
  EXPECT_EQ(t1.Username, "u");
  EXPECT_EQ(t1.Topic, "it");
  EXPECT_EQ(t1.ClientID, "cid");
  EXPECT_EQ(t1.Javascript, DefaultScript());
  EXPECT_EQ(t1.Ssl, " true");  // kept as given: does not enable TLS
  EXPECT_EQ(t1.UseNodeTopic, true);
  EXPECT_EQ(t1.CaFile, "/ca");
  EXPECT_EQ(t1.Qos, 0.0);
  auto t2 = mergeInstAndTableConfig(logger::Context(), inst, inst.Tables[1]).Device.Settings;
  EXPECT_EQ(t2.Server, " tcp://t:2 ");  // table value kept, spaces and all
  EXPECT_EQ(t2.Qos, 2.0);
  EXPECT_EQ(t2.Javascript, "x");
  EXPECT_EQ(t2.Ssl, "false");
  // An explicit false must survive the instance's default of true, so false and not given are kept
  // apart.
  EXPECT_EQ(t2.SslSecure, false);
  EXPECT_EQ(t2.UseNodeTopic, false);
}

TEST(Merge, TagAndCommandLists) {
  struct Case {
    const char* instance_tags;
    const char* table_tags;
    std::vector<std::string> want;
  };
  // The table's tags come first, then the instance's whose id the table lacks. In the first row
  // both instance tags with id b give way to b:t and a goes last; with one list empty nothing is
  // deduplicated.
  const Case cases[] = {
      {R"([{"id":"a"},{"id":"b","name":"i"},{"id":"b"}])",
       R"([{"id":"b","name":"t"},{"id":"c"}])",
       {"b:t", "c", "a"}},
      {R"([{"id":"a"},{"id":"a"}])", "[]", {"a", "a"}},  // the instance list as it is
      {"[]", R"([{"id":"x"},{"id":"x"}])", {"x", "x"}},  // nothing to merge: the table's
  };
  for (const auto& c : cases) {
    auto inst = Decode(std::string(R"({"device":{"tags":)") + c.instance_tags +
                       R"(},"tables":[{"id":"t","device":{"tags":)" + c.table_tags + "}}]}");
    auto t = mergeInstAndTableConfig(logger::Context(), inst, inst.Tables[0]);
    EXPECT_EQ(TagIds(t.Device.Tags), c.want) << c.instance_tags << " + " << c.table_tags;
  }
  auto inst = Decode(R"({"device":{"commands":[{"name":"c1","ops":[]},{"name":"c2"}]},
                         "tables":[{"id":"t","device":{"commands":[{"name":"c2","ops":[{"topic":"mine"}]}]}}]})");
  auto t = mergeInstAndTableConfig(logger::Context(), inst, inst.Tables[0]);
  ASSERT_EQ(t.Device.Commands.size(), 2u);
  // Commands merge by name in the same order: the table's c2 replaces the instance's c2, and c1
  // follows.
  EXPECT_EQ(t.Device.Commands[0].Ops[0].Topic, "mine");
  EXPECT_EQ(t.Device.Commands[1].Name, "c1");
}

TEST(Merge, Devices) {
  auto inst = Decode(R"({"tables":[
    {"id":"t","project":"p","device":{"tags":[{"id":"a"},{"id":"b"}]},"devices":[
      {"id":"d1","project":"x","modelId":"y","device":{"tags":[{"id":"b","name":"own"}],
        "settings":{"deviceName":"  ","topic":" top "}}},
      {"id":"d2","device":{"settings":{"deviceName":" n2 "}}}]},
    {"id":"bare","devices":[{"id":"d3","project":"x","device":{"settings":{"topic":" t "}}}]}]})");
  auto t = mergeConfig(inst.Tables[0]);
  const Device& d1 = t.Devices[0];
  // The device's own tags lead, and the table adds a, which the device lacks.
  EXPECT_EQ(TagIds(d1.Config.Tags), (std::vector<std::string>{"b:own", "a"}));
  // A device name of only spaces counts as missing, so the id stands in.
  EXPECT_EQ(d1.Config.Settings.CustomId, "d1");
  EXPECT_EQ(d1.Config.Settings.Topic, "top");
  EXPECT_EQ(d1.TableId, "t");
  // Table and project replace what the device was decoded with: project x becomes p, and model id
  // y becomes the table id t.
  EXPECT_EQ(d1.ModelId, "t");
  EXPECT_EQ(d1.ProjectId, "p");
  EXPECT_EQ(t.Devices[1].Config.Settings.CustomId, " n2 ");  // trimmed only when indexed
  EXPECT_EQ(TagIds(t.Devices[1].Config.Tags), (std::vector<std::string>{"a", "b"}));
  // Neither tags nor commands: devices stay exactly as decoded.
  auto bare = mergeConfig(inst.Tables[1]);
  EXPECT_EQ(bare.Devices[0].ProjectId, "x");
  EXPECT_EQ(bare.Devices[0].TableId, "");
  EXPECT_EQ(bare.Devices[0].Config.Settings.Topic, " t ");
  EXPECT_EQ(bare.Devices[0].Config.Settings.CustomId, "");
}

}  // namespace
