// The JSON reader on arbitrary bytes: never crashes, and what it accepts is written back by
// the writer into a document that reads back the same.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

namespace {

struct Probe {
  std::string Name;
  std::int64_t Count = 0;
  std::uint8_t Small = 0;
  double Ratio = 0;
  bool On = false;
  std::vector<std::int32_t> List;
  std::optional<std::map<std::string, json::Value>> Fields;
  json::Bytes Raw;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Probe, Name, "name"), JSON_FIELD(Probe, Count, "count"),
                           JSON_FIELD(Probe, Small, "small"), JSON_FIELD(Probe, Ratio, "ratio"),
                           JSON_FIELD(Probe, On, "on"), JSON_FIELD(Probe, List, "list"),
                           JSON_FIELD_OMIT(Probe, Fields, "fields"), JSON_FIELD(Probe, Raw, "raw"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::Parse(text);
  if (!doc.ok()) return 0;

  auto written = json::Marshal(*doc);
  if (!written.ok()) std::abort();  // whatever was read can be written
  auto again = json::Parse(*written);
  if (!again.ok()) std::abort();
  // Compared as numbers: 0e21 is written 0 and reads back as an integer.
  json::Value before, after;
  if (json::Decode(*doc, before) || json::Decode(*again, after) || !(before == after)) std::abort();

  Probe p;
  (void)json::Decode(*doc, p);
  auto out = json::Marshal(p);
  if (out.ok()) {
    Probe q;
    if (json::Unmarshal(*out, q)) std::abort();  // our own output always reads back
  }
  return 0;
}
