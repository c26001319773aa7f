// Script values to native ones and back, and the text form the script logger prints.

#include <cmath>
#include <tuple>

#include "jslib/engine.h"

namespace jslib::detail {

json::Value ExportNumber(double d) {
  // Integers come out as integers, as a script author expects of 1 or 255.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9223372036854775808.0) {
    return json::Value(static_cast<std::int64_t>(d));
  }
  return json::Value(d);
}

namespace {

struct ExportState {
  int depth = 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  bool exceeded = false;
};
thread_local ExportState export_state;

}  // namespace

ExportBudget::ExportBudget() : outer_(export_state.depth++ == 0) {
  if (outer_) {
    export_state.items = 0;
    export_state.bytes = 0;
    export_state.exceeded = false;
  }
}

ExportBudget::~ExportBudget() {
  --export_state.depth;
}

bool ChargeExport(std::uint64_t items, std::uint64_t bytes) {
  ExportState& st = export_state;
  if (st.exceeded) return false;
  if (items > kExportItems - st.items || bytes > kExportBytes - st.bytes) {
    st.exceeded = true;
    return false;
  }
  st.items += items;
  st.bytes += bytes;
  return true;
}

namespace {

constexpr int kMaxDepth = 64;  // deeper (or cyclic) structures export as null

// Array.isArray: an array, or a proxy of one (a revoked proxy counts as none).
bool SeenAsArray(v8::Local<v8::Value> v) {
  while (v->IsProxy()) {
    v = v.As<v8::Proxy>()->GetTarget();
    if (v.IsEmpty() || !v->IsObject()) return false;
  }
  return v->IsArray();
}

// An object the script made as a plain one: its prototype is none or the context's own
// Object.prototype (that of a new object, whatever the global `Object` is now).
bool Plain(v8::Isolate* isolate, v8::Local<v8::Object> obj) {
  v8::Local<v8::Value> proto = obj->GetPrototype();
  return proto->IsNull() || proto == v8::Object::New(isolate)->GetPrototype();
}

// Items 0..n-1 of an array, typed array or proxy of an array, read through the object; the
// count is taken once, as the result encoder takes it.
json::Value ExportItems(v8::Isolate* isolate, v8::Local<v8::Context> context,
                        v8::Local<v8::Object> obj, uint32_t n, int depth) {
  json::Array out;
  // A length is the script's word: `a.length = 1e9` costs it nothing and us everything.
  if (!ChargeExport(n, 0)) return json::Value();
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    v8::Local<v8::Value> item;
    out.push_back(obj->Get(context, i).ToLocal(&item) ? Export(isolate, context, item, depth + 1)
                                                      : json::Value());
  }
  return json::Value(std::move(out));
}

json::Value ExportObject(v8::Isolate* isolate, v8::Local<v8::Context> context,
                         v8::Local<v8::Object> obj, int depth) {
  json::Object out;
  v8::Local<v8::Array> names;
  if (!obj->GetOwnPropertyNames(
              context, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
              v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    return json::Value(std::move(out));
  }
  const uint32_t n = names->Length();
  if (!ChargeExport(n, 0)) return json::Value();
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    v8::Local<v8::Value> key, value;
    if (!names->Get(context, i).ToLocal(&key)) continue;
    if (!obj->Get(context, key).ToLocal(&value)) continue;
    // Own keys are unique: no lookup needed.
    out.Append(Utf8(isolate, key), Export(isolate, context, value, depth + 1));
  }
  return json::Value(std::move(out));
}

}  // namespace

json::Value Export(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> v,
                   int depth) {
  const ExportBudget budget;
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull() || v->IsFunction() || v->IsSymbol()) {
    return json::Value();
  }
  // What the script sees comes first: a proxy of an array reads as an array through its traps,
  // any other proxy and any object with a plain prototype by its own enumerable keys.
  if (v->IsProxy()) {
    if (depth >= kMaxDepth) return json::Value();
    auto obj = v.As<v8::Object>();
    if (!SeenAsArray(v)) return ExportObject(isolate, context, obj, depth);
    v8::Local<v8::Value> length;
    uint32_t n = 0;
    if (obj->Get(context, KeyOf(isolate, Key::kLength)).ToLocal(&length)) {
      n = length->Uint32Value(context).FromMaybe(0);
    }
    return ExportItems(isolate, context, obj, n, depth);
  }
  if (v->IsObject() && !v->IsArray() && Plain(isolate, v.As<v8::Object>())) {
    if (depth >= kMaxDepth) return json::Value();
    return ExportObject(isolate, context, v.As<v8::Object>(), depth);
  }
  if (v->IsBoolean()) return json::Value(v->BooleanValue(isolate));
  if (v->IsNumber()) return ExportNumber(v.As<v8::Number>()->Value());
  if (v->IsBigInt()) {
    bool lossless = false;
    const std::int64_t i = v.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) return json::Value(i);
    return json::Value(Utf8(isolate, v));
  }
  if (v->IsString() || v->IsStringObject()) {
    const auto text = v->IsString() ? v.As<v8::String>() : v.As<v8::StringObject>()->ValueOf();
    if (!ChargeExport(0, static_cast<std::uint64_t>(text->Length()))) return json::Value();
    return json::Value(Utf8(isolate, v));
  }
  if (v->IsNumberObject()) return ExportNumber(v.As<v8::NumberObject>()->ValueOf());
  if (v->IsBooleanObject()) return json::Value(v.As<v8::BooleanObject>()->ValueOf());
  if (v->IsArrayBuffer()) {
    auto ab = v.As<v8::ArrayBuffer>();
    if (!ChargeExport(0, ab->ByteLength())) return json::Value();
    const auto* p = static_cast<const std::uint8_t*>(ab->Data());
    return json::Value(json::Bytes(p, p + ab->ByteLength()));
  }
  if (depth >= kMaxDepth) return json::Value();
  if (v->IsDate()) return json::Value(Utf8(isolate, v));
  if (v->IsArray()) {
    return ExportItems(isolate, context, v.As<v8::Object>(), v.As<v8::Array>()->Length(), depth);
  }
  if (v->IsTypedArray()) {
    return ExportItems(isolate, context, v.As<v8::Object>(),
                       static_cast<uint32_t>(v.As<v8::TypedArray>()->Length()), depth);
  }
  if (v->IsObject()) return ExportObject(isolate, context, v.As<v8::Object>(), depth);
  return json::Value(Utf8(isolate, v));
}

v8::Local<v8::Value> Import(v8::Isolate* isolate, v8::Local<v8::Context> context,
                            const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return v8::Null(isolate);
    case json::Value::Kind::kBool:
      return v8::Boolean::New(isolate, v.as_bool());
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
    case json::Value::Kind::kDouble:
    case json::Value::Kind::kFloat:
      return v8::Number::New(isolate, v.number());
    case json::Value::Kind::kString:
      return Str(isolate, v.as_string());
    case json::Value::Kind::kBytes: {
      const auto& b = v.as_bytes();
      auto arr = v8::Array::New(isolate, static_cast<int>(b.size()));
      for (size_t i = 0; i < b.size(); ++i) {
        std::ignore = arr->Set(context, static_cast<uint32_t>(i), v8::Integer::New(isolate, b[i]));
      }
      return arr;
    }
    case json::Value::Kind::kArray: {
      const auto& a = v.as_array();
      auto arr = v8::Array::New(isolate, static_cast<int>(a.size()));
      for (size_t i = 0; i < a.size(); ++i) {
        std::ignore = arr->Set(context, static_cast<uint32_t>(i), Import(isolate, context, a[i]));
      }
      return arr;
    }
    case json::Value::Kind::kObject: {
      auto obj = v8::Object::New(isolate);
      for (const auto& m : v.as_object()) {
        std::ignore = obj->Set(context, Str(isolate, m.first), Import(isolate, context, m.second));
      }
      return obj;
    }
  }
  return v8::Undefined(isolate);
}

}  // namespace jslib::detail

namespace jslib {

bool LastExportTooLarge() {
  return detail::export_state.exceeded;
}

}  // namespace jslib
