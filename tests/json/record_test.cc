/*
 * Tests how records that list their members through JsonFields are written, read and printed, and
 * how CopyByJson moves data between types. The field list drives both directions: its order sets
 * the output order, and its names are matched against incoming keys. Reading merges into the
 * target rather than replacing it, so several tests fill a record first and then check what
 * survives.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json/json.h"

namespace json {
namespace {

// JSON_FIELD members are written even when empty, JSON_FIELD_OMIT members only when not: {"t1",
// ""} becomes {"id":"t1"}.
struct Tag {
  std::string ID;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Tag, ID, "id"), JSON_FIELD_OMIT(Tag, Name, "name"));
  }
};

struct Doc {
  std::string Id;
  std::string ID;  // "ID" differs from "Id" only in case: exact matches must win
  std::int64_t Count = 0;
  double Ratio = 0;
  bool On = false;
  std::vector<Tag> Tags;
  // Absent is written as null, while a present but empty list is written as [].
  std::optional<std::vector<std::string>> Names;
  std::map<std::string, Value> Fields;
  std::optional<std::map<std::string, std::string>> Types;
  Bytes Raw;
  Value Any;
  // Being optional separates absent from zero: 0 is written as 0 here, whereas a zero Count is
  // left out.
  std::optional<std::int32_t> Partition;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Doc, Id, "id"), JSON_FIELD(Doc, ID, "ID"),
                           JSON_FIELD_OMIT(Doc, Count, "count"),
                           JSON_FIELD_OMIT(Doc, Ratio, "ratio"), JSON_FIELD_OMIT(Doc, On, "on"),
                           JSON_FIELD(Doc, Tags, "tags"), JSON_FIELD(Doc, Names, "names"),
                           JSON_FIELD(Doc, Fields, "fields"), JSON_FIELD_OMIT(Doc, Types, "types"),
                           JSON_FIELD_OMIT(Doc, Raw, "raw"), JSON_FIELD_OMIT(Doc, Any, "any"),
                           JSON_FIELD(Doc, Partition, "partition"));
  }
};

TEST(Record, EncodesInDeclarationOrderAndOmitsEmpty) {
  Doc d;
  d.Id = "a";
  EXPECT_EQ(*Marshal(d),
            R"({"id":"a","ID":"","tags":[],"names":null,"fields":{},"partition":null})");
  d.Count = 3;
  d.On = true;
  d.Tags = {{"t1", ""}, {"t2", "n"}};
  d.Names = std::vector<std::string>{};
  // Inserted as z then a, but std::map iterates in key order, so the output has a first.
  d.Fields["z"] = 1.5;
  d.Fields["a"] = "x";
  d.Types = std::map<std::string, std::string>{};  // empty: left out like an absent one
  // Bytes are written as base64 text, so 1, 2, 3 becomes AQID.
  d.Raw = {1, 2, 3};
  d.Any = Object{{"k", true}};
  d.Partition = 0;
  EXPECT_EQ(
      *Marshal(d),
      R"({"id":"a","ID":"","count":3,"on":true,"tags":[{"id":"t1"},{"id":"t2","name":"n"}],)"
      R"("names":[],"fields":{"a":"x","z":1.5},"raw":"AQID","any":{"k":true},"partition":0})");
}

TEST(Record, DecodeMatchesKeysExactlyFirstThenIgnoringCase) {
  Doc d;
  // COUNT has no exact match and falls back to count; the unknown key is skipped without an error.
  ASSERT_FALSE(Unmarshal(R"({"ID":"upper","id":"lower","COUNT":4,"Ratio":0.5,"unknown":[1]})", d));
  EXPECT_EQ(d.ID, "upper");
  EXPECT_EQ(d.Id, "lower");
  EXPECT_EQ(d.Count, 4);
  EXPECT_EQ(d.Ratio, 0.5);
  Doc e;
  ASSERT_FALSE(Unmarshal(R"({"iD":"folded"})", e));
  EXPECT_EQ(e.Id, "folded");  // first declared field that matches ignoring case
}

// Null leaves plain members as they were, resets optionals and empties maps.
TEST(Record, NullSemantics) {
  Doc d;
  d.Id = "keep";
  d.Count = 7;
  d.Names = std::vector<std::string>{"x"};
  d.Partition = 3;
  d.Fields["old"] = 1;
  ASSERT_FALSE(
      Unmarshal(R"({"id":null,"count":null,"names":null,"partition":null,"fields":null})", d));
  EXPECT_EQ(d.Id, "keep");
  EXPECT_EQ(d.Count, 7);
  EXPECT_FALSE(d.Names.has_value());
  EXPECT_FALSE(d.Partition.has_value());
  EXPECT_TRUE(d.Fields.empty());
}

TEST(Record, MapsAddToExistingEntriesAndBytesReadBase64) {
  Doc d;
  d.Fields["old"] = 1;
  ASSERT_FALSE(Unmarshal(R"({"fields":{"new":2},"raw":"aGkh"})", d));
  // The old entry stays beside the new one, unlike the null case, which clears the map.
  EXPECT_EQ(d.Fields.size(), 2u);
  EXPECT_EQ(d.Raw, (Bytes{'h', 'i', '!'}));
  auto err = Unmarshal(R"({"raw":"a"})", d);
  EXPECT_TRUE(err);
}

TEST(Record, TypeMismatchReportsFirstAndStillFillsTheRest) {
  Doc d;
  // Two values have the wrong type, count and the id inside tags. Only the first is reported, and
  // decoding carries on to ratio.
  auto err = Unmarshal(R"({"count":"x","id":"filled","tags":[{"id":5}],"ratio":2})", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field count of type int64");
  EXPECT_EQ(d.Id, "filled");
  EXPECT_EQ(d.Ratio, 2);
}

// A prefix that is valid by itself must not reach the target: the trailing text fails the whole
// document before id is assigned.
TEST(Record, SyntaxErrorLeavesTheTargetUntouched) {
  Doc d;
  d.Id = "before";
  EXPECT_TRUE(Unmarshal(R"({"id":"after"} trailing)", d));
  EXPECT_EQ(d.Id, "before");
}

// Printing uses the C++ member names, ID and Name, not the JSON keys id and name.
TEST(Record, PrintsWithFieldNames) {
  Tag t{"t1", "n"};
  EXPECT_EQ(fmt::format("{}", t), "{ID:t1 Name:n}");
  EXPECT_EQ(strfmt::Sprintf("point: %+v", t), "point: {ID:t1 Name:n}");
}

// Dynamic values print as the platform prints them, whatever their kind.
TEST(Record, DynamicValuesPrintInTheDefaultForm) {
  // Keys are set as b then a but print sorted. Bytes print as a list of numbers, not as base64.
  Object o;
  o.Set("b", Value(Array{Value(std::nan("")), Value(-HUGE_VAL), Value(Bytes{1, 2})}));
  o.Set("a", Value());
  EXPECT_EQ(PrintValue(Value(std::move(o))), "map[a:<nil> b:[NaN -Inf [1 2]]]");
}

struct Out {
  std::string Name;
  Value V;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Out, Name, "name"), JSON_FIELD(Out, V, "v"));
  }
};

// The copy passes through JSON, so decoding rules apply: extra is dropped, NAME matches ignoring
// case, and the integer 1 arrives as a double.
TEST(CopyByJson, ListOfObjectsIntoRecords) {
  Array src{Object{{"name", "a"}, {"v", 1}, {"extra", true}}, Object{{"NAME", "b"}, {"v", "s"}}};
  std::vector<Out> dst;
  ASSERT_FALSE(CopyByJson(&dst, &src));
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(dst[0].Name, "a");
  EXPECT_EQ(dst[0].V.kind(), Value::Kind::kDouble);
  EXPECT_EQ(dst[1].Name, "b");
  EXPECT_EQ(dst[1].V.as_string(), "s");
}

// The error prefix tells which stage failed. NaN has no JSON form, so it stops at marshalling; the
// number 1 marshals but cannot fill a vector.
TEST(CopyByJson, Failures) {
  Value src = 1;
  std::vector<Out>* none = nullptr;
  EXPECT_EQ(CopyByJson(none, &src).Text(), "dst cannot be nil");
  std::vector<Out> dst;
  const Value* no_src = nullptr;
  EXPECT_EQ(CopyByJson(&dst, no_src).Text(), "src cannot be nil");
  Value nan = std::nan("");
  EXPECT_EQ(CopyByJson(&dst, &nan).Text(), "unable to marshal src: json: unsupported value: NaN");
  EXPECT_EQ(CopyByJson(&dst, &src).Text(),
            "unable to unmarshal into dst: json: cannot unmarshal number into value of type array");
}

}  // namespace
}  // namespace json
