/*
 * Checks what a driver app publishes over MQTT and what it refuses, by running it against a real
 * broker. Each test hands points, warnings, recoveries or log lines to the app, and a subscriber
 * to all topics receives the result, which is compared as topic, parsed JSON or raw text. The
 * fixture counts the messages taken so far, so they have to be fetched with Next, in publishing
 * order, before LastPayload can show their text. Dropped fields are checked through the log file
 * as well.
 */
#include "sdk/driver/app.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/mosquitto.h"
#include "fixtures/mqtt_subscriber.h"
#include "fixtures/temp_dir.h"
#include "json/json.h"

namespace sdk::driver {
namespace {

using entity::Field;
using entity::Point;
using entity::Tag;

// An app on a real broker, with a subscriber on everything, and its log in a file.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.ServiceID = "s1";
    cfg_.Project = "p1";
    cfg_.Driver = {"d1", "n1"};
    cfg_.MQ.Type = "mqtt";
    cfg_.MQ.Timeout = std::chrono::seconds(5);
    cfg_.MQ.MQTT.Host = "127.0.0.1";
    cfg_.MQ.MQTT.Port = broker_.port();
    cfg_.Log.Format = "json";
    cfg_.Log.Output = "file";
    cfg_.Log.OutputFile = dir_.File("driver.log");
    auto made = NewApp(cfg_);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    app_ = std::move(made).value();
    auto tables = std::make_shared<DeviceTables::Snapshot>();
    // Device "one" belongs to m1 alone; "two" has m1 in cacheConfig but m1 and m2 in
    // cacheConfigNum, so a lookup by device succeeds for the first and must refuse the second.
    tables->cacheConfig = {{"one", "m1"}, {"two", "m1"}};
    tables->cacheConfigNum = {{"one", {"m1"}}, {"two", {"m1", "m2"}}};
    app_->device_tables().Replace(tables);
  }

  static Field F(const std::string& id, json::Value v, Tag tag = {}) {
    tag.ID = id;
    return Field{tag, std::move(v)};
  }
  // The one message the subscriber gets next, as a JSON value.
  json::Object Next(std::string* topic = nullptr) {
    // seen_ is the number of messages asked for, so after the increment the next one is at index
    // seen_ - 1. It advances even when the wait fails.
    auto got = sub_.WaitFor(++seen_);
    EXPECT_GE(got.size(), seen_);
    if (got.size() < seen_) return {};
    if (topic != nullptr) *topic = got[seen_ - 1].topic;
    auto doc = json::Parse(got[seen_ - 1].payload);
    EXPECT_TRUE(doc.ok()) << got[seen_ - 1].payload;
    return doc.ok() ? doc->as_object() : json::Object();
  }
  // Raw text of the message Next returned last; the counter stays put. Needed where key order and
  // number formatting matter, which parsing would hide.
  std::string LastPayload() {
    auto got = sub_.WaitFor(seen_);
    return got.size() >= seen_ && seen_ > 0 ? got[seen_ - 1].payload : std::string();
  }

  // Declaration order matters: sub_ is built from broker_.uri(), and app_ is destroyed before the
  // log directory, the subscriber and the broker.
  fixtures::Mosquitto broker_;
  fixtures::Subscriber sub_{broker_.uri(), "#"};
  fixtures::TempDir dir_;
  Config cfg_;
  std::unique_ptr<app> app_;
  size_t seen_ = 0;
};

// One point is repaired fault by fault, so each error text shows which check runs next: table,
// device id, empty field list, null value.
TEST_F(AppTest, WritePointsChecksInOrder) {
  logger::Context ctx;
  Point p;
  p.Fields = {F("t", 1)};
  EXPECT_EQ(app_->WritePoints(ctx, p).Text(),
            "传入表id为空且未在配置中找到");  // table before device
  p.ID = "two";
  EXPECT_EQ(app_->WritePoints(ctx, p).Text(), "传入表id为空且在配置中找到多个表id");
  p.ID = "nowhere";
  EXPECT_EQ(app_->WritePoints(ctx, p).Text(), "传入表id为空且未在配置中找到");
  p.Table = "m1";
  p.ID = "";
  EXPECT_EQ(app_->WritePoints(ctx, p).Text(), "设备id为空");
  p.ID = "d1";
  p.Fields.clear();
  EXPECT_EQ(app_->WritePoints(ctx, p).Text(), "采集数据有空值");
  p.Fields = {F("t", json::Value())};
  EXPECT_EQ(app_->WritePoints(ctx, p).Text(), "数据点为空值");
}

// Of eleven entries seven are published. The list, the NaN and the blank id are dropped without
// failing the write, and of the two "dup" entries the later value wins.
TEST_F(AppTest, WritePointsPublishesConvertedFields) {
  Point p;
  p.ID = "one";  // table looked up: m1
  p.CID = "c1";
  p.UnixTime = 1700000000123;
  Tag scaled;
  // Maps raw 0 to 100 onto 0 to 10, so 55 becomes 5.5.
  scaled.TagValue = entity::TagValue{0, 10, 0, 100};
  scaled.Fixed = 1;
  p.Fields = {F("bytes", json::Bytes{0x01, 0xAB}),
              F("flag", true),
              F("text", "abc"),
              F("list", json::Array{1}),
              F("nan", std::nan("")),
              F("big", 18446744073709551615ull),
              F("scaled", 55, scaled),
              F("f32", 0.1f),  // at its own width: one tenth, not 0.10000000149011612
              F(" ", 1),
              F("dup", 1),
              F("dup", 2)};
  ASSERT_FALSE(app_->WritePoints(logger::Context(), p));
  std::string topic;
  auto doc = Next(&topic);
  EXPECT_EQ(topic, "data/p1/m1/one");
  // Field names come out sorted. Bytes turn into lowercase hex behind a prefix and true into 1;
  // the largest unsigned 64-bit integer passes through a double, which rounds it to 2^64 and
  // prints as 18446744073709552000.
  EXPECT_EQ(LastPayload(),
            R"({"id":"one","cid":"c1","source":"device","fields":{"big":18446744073709552000,)"
            R"("bytes":"hex__01ab","dup":2,"f32":0.1,"flag":1,"scaled":5.5,"text":"abc"},)"
            R"("time":1700000000123,"fieldTypes":null})");
  std::string log = dir_.Read("driver.log");
  EXPECT_NE(log.find("设备数据点转类型失败"), std::string::npos) << log;
  EXPECT_NE(log.find("\"table\":\"m1\""), std::string::npos) << log;
  EXPECT_NE(log.find("存数据点: 表=m1,设备=one,数据点=nan,值=NaN. 设备数据点值不合法"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("存数据点: 表=m1,设备=one. 设备数据点标识为空"), std::string::npos) << log;
}

// The saved value, not the reading, is the base for the next change limit of 5: 110 against 100 is
// cut to 105, then 112 against 105 is cut to 110. Compared with the raw 110, 112 would have passed
// unchanged.
TEST_F(AppTest, CacheCarriesTheSavedValueToTheNextCall) {
  Tag delta;
  delta.Range = entity::Range{};
  delta.Range->Method = "valid";
  delta.Range->Active = "boundary";
  delta.Range->Conditions =
      std::vector<entity::RangeCondition>{{"delta", "range", -5, 5, std::nullopt, true, ""}};
  Point p;
  p.Table = "m1";
  p.ID = "d1";
  p.Fields = {F("t", 100, delta)};
  ASSERT_FALSE(app_->WritePoints(logger::Context(), p));
  EXPECT_EQ(Next().Find("fields")->as_object().Find("t")->number(), 100);  // no previous: passes
  p.Fields = {F("t", 110, delta)};
  ASSERT_FALSE(app_->WritePoints(logger::Context(), p));
  EXPECT_EQ(Next().Find("fields")->as_object().Find("t")->number(), 105);
  p.Fields = {F("t", 112, delta)};  // compared with the stored 105, not with 110
  ASSERT_FALSE(app_->WritePoints(logger::Context(), p));
  EXPECT_EQ(Next().Find("fields")->as_object().Find("t")->number(), 110);
}

// 120 meets the condition "greater than 100" that marks a reading invalid. Discard removes t,
// while the save action keeps the reading under t__invalid, with the condition's last string as
// its type.
TEST_F(AppTest, RejectedReadingsAndInvalidTypes) {
  Tag tag;
  tag.Range = entity::Range{};
  tag.Range->Method = "invalid";
  tag.Range->Active = "discard";
  tag.Range->InvalidAction = "save";
  tag.Range->Conditions = std::vector<entity::RangeCondition>{
      {"number", "greater", std::nullopt, std::nullopt, 100, false, "too-high"}};
  Point p;
  p.Table = "m1";
  p.ID = "d1";
  p.Fields = {F("t", 120, tag)};
  ASSERT_FALSE(app_->WritePoints(logger::Context(), p));
  auto fields = Next().Find("fields")->as_object();
  EXPECT_EQ(fields.Find("t"), nullptr);
  EXPECT_EQ(fields.Find("t__invalid")->number(), 120);
  EXPECT_EQ(fields.Find("t__invalid__type")->as_string(), "too-high");
}

TEST_F(AppTest, ZeroTimeMeansNow) {
  Point p;
  p.Table = "m1";
  p.ID = "d1";
  p.Fields = {F("t", 1)};
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ASSERT_FALSE(app_->WritePoints(logger::Context(), p));
  double t = Next().Find("time")->number();
  EXPECT_GE(t, static_cast<double>(before));
  EXPECT_LT(t, static_cast<double>(before + 60000));
}

TEST_F(AppTest, Warnings) {
  entity::Warn w;
  w.ID = "w1";
  w.TableDataId = "one";
  w.Time = *json::ParseRfc3339("2026-01-02T10:00:00.999Z");
  ASSERT_FALSE(app_->WriteWarning(logger::Context(), w));
  std::string topic;
  auto doc = Next(&topic);
  EXPECT_EQ(topic, "warningStorage/p1/m1/one");
  // The .999 s fraction is cut off, not rounded up. The looked-up m1 appears under table, while
  // tableData.table stays empty.
  EXPECT_EQ(LastPayload(),
            R"({"id":"w1","table":{"id":"m1"},"tableData":{"table":"","id":"one","data":null},)"
            R"("level":"","ruleid":"","fields":null,"type":null,"processed":"",)"
            R"("time":"2026-01-02T10:00:00Z","alert":false,"status":"","handle":false,"desc":""})");
  w.Time.reset();
  w.Time = std::nullopt;
  ASSERT_FALSE(app_->WriteWarning(logger::Context(), w));
  std::string now = Next().Find("time")->as_string();
  // The exact time of the call is unknown here, so the length is compared; it depends on how the
  // zone offset is written.
  EXPECT_EQ(now.size(), json::FormatRfc3339(json::ZonedTime::Now(), false).size()) << now;

  w.TableDataId = "two";
  EXPECT_EQ(app_->WriteWarning(logger::Context(), w).Text(), "传入表id为空且在配置中找到多个表id");
  w.TableDataId = "";
  EXPECT_EQ(app_->WriteWarning(logger::Context(), w).Text(), "传入表id为空且未在配置中找到");
  w.TableId = "m1";
  EXPECT_EQ(app_->WriteWarning(logger::Context(), w).Text(), "设备id为空");
}

// A recovery does not look up its table: device "one" is known, yet an empty table is refused.
TEST_F(AppTest, WarningRecoveries) {
  entity::WarnRecovery r;
  EXPECT_EQ(app_->WriteWarningRecovery(logger::Context(), "", "one", r).Text(), "表id为空");
  EXPECT_EQ(app_->WriteWarningRecovery(logger::Context(), "m1", "", r).Text(), "设备id为空");
  EXPECT_EQ(app_->WriteWarningRecovery(logger::Context(), "m1", "d1", r).Text(), "报警id为空");
  r.ID = std::vector<std::string>{"w1", "w2"};
  r.Data.Time = *json::ParseRfc3339("2026-01-02T18:30:05.5+08:00");
  ASSERT_FALSE(app_->WriteWarningRecovery(logger::Context(), "m1", "d1", r));
  std::string topic;
  Next(&topic);
  EXPECT_EQ(topic, "warningUpdate/p1/m1/d1");
  // The fraction is cut and the +08:00 offset kept instead of converting to UTC.
  EXPECT_EQ(LastPayload(),
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2026-01-02T18:30:05+08:00",)"
            R"("recoveryFields":null}})");
}

TEST_F(AppTest, LogLinesForTheUserInterface) {
  app_->LogInfo("t1", "d1", "ok");
  std::string topic;
  auto doc = Next(&topic);
  EXPECT_EQ(topic, "logs/p1/info/t1/d1");
  EXPECT_EQ(doc.Find("message")->as_string(), "ok");
  EXPECT_EQ(doc.Find("time")->as_string().size(), 19u);  // 2006-01-02 15:04:05
  EXPECT_EQ(LastPayload().rfind("{\"message\":\"ok\",\"time\":\"", 0), 0u);
  app_->LogError("t1", "d1", std::nan(""));  // cannot be encoded: nothing is sent
  // The following Next must return this warning; had the NaN line above been sent, its error topic
  // would come first.
  app_->LogWarn("t1", "d1", json::Object{{"k", 1}});
  Next(&topic);
  EXPECT_EQ(topic, "logs/p1/warn/t1/d1");
  app_->LogDebug("t1", "d1", "x");
  Next(&topic);
  EXPECT_EQ(topic, "logs/p1/debug/t1/d1");
  EXPECT_EQ(app_->GetProjectId(), "p1");
}

}  // namespace
}  // namespace sdk::driver
