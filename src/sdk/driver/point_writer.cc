// Point writing: checks, value conversion and range policy, the stored-value cache, and the
// published record.

#include <chrono>
#include <cmath>

#include "json/json.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/convert/convert.h"
#include "sdk/utils/numberx/numberx.h"

namespace sdk::driver {
namespace {

// An empty string counts as blank too, since the search finds nothing in it. Only these six ASCII
// whitespace characters are considered.
bool Blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// Two lowercase digits per byte, high half first, after a five-character prefix: the bytes 0x0f
// 0xa0 give "hex__0fa0".
std::string Hex(const json::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "hex__";
  out.reserve(5 + b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A table named by the caller wins without a check; the device lookup runs only when it is empty.
errors::Result<std::string> app::TableOf(const std::string& table,
                                         const std::string& device) const {
  if (!table.empty()) return table;
  return device_tables_.ResolveTable(device);
}

// The table is resolved before the device id is checked, so a point lacking both reports the
// resolver's error if that lookup fails. On success the returned context carries the table, and
// the group when one is set, for the log lines that follow.
errors::Result<std::pair<std::string, logger::Context>> app::PointTable(
    const logger::Context& ctx, const entity::Point& point) const {
  auto resolved = TableOf(point.Table, point.ID);
  if (!resolved.ok()) return resolved.error();
  std::string table = std::move(*resolved);
  if (point.ID.empty()) return errors::New("设备id为空");
  if (point.Fields.empty()) return errors::New("采集数据有空值");
  logger::Context c = logger::NewTableContext(ctx, table);
  // Read once into a local, so the emptiness test and the context use the same value.
  if (std::string group = cfg_.GroupID.Get(); !group.empty()) {
    c = logger::NewGroupContext(c, std::move(group));
  }
  return std::make_pair(std::move(table), std::move(c));
}

// Joins the two halves of a record: the address parts (data, project, table, device) and the JSON
// payload. The first failing step ends it, and nothing is published here.
errors::Result<app::BusRecord> app::PointRecord(const logger::Context& ctx,
                                                const entity::Point& point) {
  auto where = PointTable(ctx, point);
  if (!where.ok()) return where.error();
  auto payload = PointPayload(where->second, where->first, point);
  if (!payload.ok()) return payload.error();
  return BusRecord{{"data", cfg_.Project, where->first, point.ID}, std::move(*payload)};
}

// The caller's context serves the building of the record and its logging; the publish itself runs
// under PublishContext().
errors::Error app::WritePoints(const logger::Context& ctx, const entity::Point& point) {
  auto record = PointRecord(ctx, point);
  if (!record.ok()) return record.error();
  return Publish(PublishContext(), record->parts, record->payload);
}

// When the record can't be built, `done` is called with the error on the calling thread, before
// this function returns. Callers must not hold a lock that `done` also takes.
void app::WritePointsAsync(const logger::Context& ctx, const entity::Point& point, Written done) {
  auto record = PointRecord(ctx, point);
  if (!record.ok()) return done(record.error());
  PublishAsync(PublishContext(), record->parts, record->payload, std::move(done));
}

// A field that is null, unnamed or not convertible is logged and left out, and the others still
// go. The whole point fails only when no field is left or the encoding fails. If two fields share
// an id, the later stored value replaces the earlier one.
errors::Result<std::string> app::PointPayload(const logger::Context& ctx, const std::string& table,
                                              const entity::Point& point) {
  const logger::Logger log = logger::WithContext(ctx);
  const std::string& device = point.ID;
  std::map<std::string, json::Value> fields;

  auto convert_failed = [&](const char* message, const std::string& id, const errors::Error& err) {
    logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf(message, table, device, id);
  };

  for (const auto& field : point.Fields) {
    const std::string& id = field.Tag.ID;
    const json::Value& value = field.Value;
    if (value.is_null()) {
      log.Warnf("存数据点: 表=%s,设备=%s. 设备数据点值为空", table, device);
      continue;
    }
    if (Blank(id)) {
      log.Errorf("存数据点: 表=%s,设备=%s. 设备数据点标识为空", table, device);
      continue;
    }
    // Only numeric kinds fill this and go on to scaling and the range policy. Bytes and the
    // remaining kinds are stored directly in their branches and skip the rest of the loop, the
    // cache included.
    convert::Decimal reading;
    switch (value.kind()) {
      case json::Value::Kind::kInt:
        reading = convert::Decimal::FromInt(value.as_int());
        break;
      case json::Value::Kind::kUint:
        reading = convert::Decimal::FromUint(value.as_uint());
        break;
      case json::Value::Kind::kDouble:
      case json::Value::Kind::kFloat: {
        const double d = value.number();
        // NaN and the infinities are dropped before the decimal conversion; JSON has no number for
        // them either.
        if (!std::isfinite(d)) {
          log.Errorf("存数据点: 表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table, device,
                     id, std::isnan(d) ? std::string("NaN") : (d > 0 ? "+Inf" : "-Inf"));
          continue;
        }
        // A 32-bit float is converted from its own type: widened to double first, 0.1f would read
        // as 0.10000000149011612.
        reading = value.kind() == json::Value::Kind::kFloat
                      ? convert::Decimal::FromFloat(value.as_float())
                      : convert::Decimal::FromDouble(d);
        break;
      }
      case json::Value::Kind::kBytes:
        fields[id] = Hex(value.as_bytes());
        continue;
      default: {
        auto converted = utils::numberx::GetValueByType("", value);
        if (!converted.ok()) {
          convert_failed("存数据点: 表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", id,
                         converted.error());
          continue;
        }
        fields[id] = std::move(*converted);
        continue;
      }
    }

    const convert::Decimal scaled = convert::Value(field.Tag, reading);
    // Cache key of one data point: table "t", device "d" and tag "p" give "t__d__p".
    std::string key = table;
    key.append("__").append(device).append("__").append(id);
    std::optional<convert::Decimal> previous;
    // Stays empty when the cache has nothing for this key, so the range policy must cope with a
    // missing previous value.
    if (auto stored = cacheValue_.Get(key)) previous = convert::Decimal::FromDouble(*stored);
    const entity::Range* policy = field.Tag.Range ? &*field.Tag.Range : nullptr;
    const convert::RangeResult r = convert::Range(policy, previous, scaled);

    // Published values leave as 64-bit floats, through the same kind conversion as the rest.
    auto publish = [&](double v, const std::string& key_out, const char* failure) {
      auto converted = utils::numberx::GetValueByType("", json::Value(v));
      if (!converted.ok()) {
        convert_failed(failure, id, converted.error());
        return false;
      }
      fields[key_out] = std::move(*converted);
      return true;
    };
    // The order of the conditions matters: the value is published first, and the cache takes it
    // only if that conversion worked and the policy asks for saving. A value with `save` unset is
    // still published but leaves the cached one in place.
    if (r.value &&
        publish(*r.value, id, "存数据点: 表=%s,设备=%s,数据点=%s. 设备数据点转类型失败") &&
        r.save) {
      cacheValue_.Set(key, *r.value);
    }
    // A rejected reading travels beside the normal field under its own key, "temp__invalid" for
    // the tag "temp". It can be present with or without a value under "temp", and it never enters
    // the cache.
    if (r.rejected) {
      publish(*r.rejected, id + "__invalid",
              "存数据点: 表=%s,设备=%s,数据点=%s. 设备原始数据点转类型失败");
    }
    if (!r.invalid_type.empty()) fields[id + "__invalid__type"] = r.invalid_type;
  }

  // Reached with nothing when, for example, each field was null; an empty record is not sent.
  if (fields.empty()) return errors::New("数据点为空值");
  entity::WritePoint out;
  out.ID = device;
  out.CID = point.CID;
  out.Source = "device";
  out.Fields = std::move(fields);
  // Zero means the point has no time of its own and takes the current one, in milliseconds since
  // the epoch.
  out.UnixTime = point.UnixTime != 0 ? point.UnixTime : NowMillis();
  out.FieldTypes = point.FieldTypes;
  auto payload = json::Marshal(out);
  if (!payload.ok()) return payload.error();
  if (log.IsLevelEnabled(logger::DebugLevel)) {
    log.Debugf("存数据点: 表=%s,设备=%s,数据=%s. 保存数据成功", table, device, *payload);
  }
  return payload;
}

}  // namespace sdk::driver
