// Script results read back through a compact encoding: an encoder in script code walks the
// value (own keys through the engine's fast paths) into a list of codes, a list of numbers and
// one text, decoded here. It reads exactly what the native walk (Export) reads, in the same
// order; what it does not know for sure how to read it leaves to that walk, and any exception
// makes the whole value go that way.

#include <cmath>
#include <cstring>
#include <tuple>

#include "jslib/engine.h"

namespace jslib::detail {
namespace {

// Codes: 0 null, 1 false, 2 true, 3 number (next number), 4 text (length in UTF-16 units),
// 5 array (count, then the items), 6 object (count, then text key and value pairs),
// 7 left to the native walk (index in `refs`, depth). Codes and numbers go to two lists made
// natively with the VM (ops[0]: how many codes), texts into one string, which the encoder
// returns. A value too large for the lists gets lists of its own, returned with the string as
// [ops, codes, nums, numbers, string].
constexpr std::string_view kEncoder =
    R"((function (isArray, getProto, keys, OP, skip, ops0, nums0, refs) {
  'use strict';
  let ops = ops0, nums = nums0;
  let no = 1, nn = 0, str = '';
  function op(x) {
    if (no === ops.length) {
      // Past the native walk's item limit: let it say so.
      if (no >= 4194304) throw skip;
      const b = new Uint32Array(no * 2); b.set(ops); ops = b;
    }
    ops[no++] = x;
  }
  function num(x) {
    if (nn === nums.length) { const b = new Float64Array(nn * 2); b.set(nums); nums = b; }
    nums[nn++] = x;
  }
  function text(s) { op(4); op(s.length); str += s; if (str.length > 67108864) throw skip; }
  function ref(v, depth) { op(7); op(refs.length); op(depth); refs.push(v); }
  function enc(v, depth) {
    switch (typeof v) {
      case 'string': text(v); return;
      case 'number': op(3); num(v); return;
      case 'boolean': op(v ? 2 : 1); return;
      case 'undefined': case 'function': case 'symbol': op(0); return;
      case 'bigint': ref(v, depth); return;
    }
    if (v === null) { op(0); return; }
    if (isArray(v)) {
      if (depth >= 64) { op(0); return; }
      const n = v.length >>> 0;
      op(5); op(n);
      for (let i = 0; i < n; i++) enc(v[i], depth + 1);
      return;
    }
    const p = getProto(v);
    if (p !== OP && p !== null) { ref(v, depth); return; }
    if (depth >= 64) { op(0); return; }
    const ks = keys(v);
    op(6); op(ks.length);
    for (let i = 0; i < ks.length; i++) { const k = ks[i]; text(k); enc(v[k], depth + 1); }
  }
  let busy = false;
  return function (v) {
    if (busy) return skip;  // a getter exporting something itself: that goes the native way
    busy = true;
    ops = ops0; nums = nums0; no = 1; nn = 0; str = ''; refs.length = 0;
    try { enc(v, 0); } catch (e) { refs.length = 0; str = ''; return skip; } finally { busy = false; }
    const s = str;
    str = '';
    if (ops !== ops0 || nums !== nums0) {
      const grown = [ops, no, nums, nn, s];
      ops = ops0; nums = nums0;
      return grown;
    }
    ops0[0] = no;
    return s;
  };
}))";

// Room for the codes and numbers of a usual result; larger ones take the slower way back.
constexpr size_t kOps = 1024;
constexpr size_t kNums = 256;

constexpr int kMaxDepth = 64;

// UTF-16 to UTF-8 as the engine writes it: a lone surrogate becomes U+FFFD.
void AppendUtf8(std::string& out, const char16_t* p, size_t n) {
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) {
    std::uint32_t c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

struct Decoder {
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  std::span<const std::uint32_t> ops;
  std::span<const double> nums;
  const std::u16string& text;
  std::span<const v8::Local<v8::Value>> refs;
  size_t o = 0, n = 0, t = 0;
  bool bad = false;

  std::uint32_t Next() {
    if (o >= ops.size()) {
      bad = true;
      return 0;
    }
    return ops[o++];
  }
  std::string Text() {
    const size_t len = Next();
    std::string out;
    if (t + len > text.size()) {
      bad = true;
      return out;
    }
    AppendUtf8(out, text.data() + t, len);
    t += len;
    return out;
  }
  json::Value Value() {
    switch (Next()) {
      case 0:
        return json::Value();
      case 1:
        return json::Value(false);
      case 2:
        return json::Value(true);
      case 3:
        if (n >= nums.size()) break;
        return ExportNumber(nums[n++]);
      case 4:
        return json::Value(Text());
      case 5: {
        const std::uint32_t count = Next();
        if (!ChargeExport(count, 0)) break;  // the native walk then says why
        json::Array out;
        out.reserve(std::min<size_t>(count, ops.size()));
        for (std::uint32_t i = 0; i < count && !bad; ++i) out.push_back(Value());
        return json::Value(std::move(out));
      }
      case 6: {
        const std::uint32_t count = Next();
        if (!ChargeExport(count, 0)) break;
        json::Object out;
        out.reserve(std::min<size_t>(count, ops.size()));
        for (std::uint32_t i = 0; i < count && !bad; ++i) {
          if (Next() != 4) {
            bad = true;
            break;
          }
          std::string key = Text();
          out.Append(std::move(key), Value());
        }
        return json::Value(std::move(out));
      }
      case 7: {
        const std::uint32_t index = Next();
        const std::uint32_t depth = Next();
        if (index >= refs.size()) break;
        return Export(isolate, context, refs[index],
                      static_cast<int>(std::min<std::uint32_t>(depth, kMaxDepth)));
      }
      default:
        break;
    }
    bad = true;
    return json::Value();
  }
};

template <class T>
bool CopyTyped(v8::Local<v8::Value> array, v8::Local<v8::Value> count, std::vector<T>& out) {
  if (!array->IsArrayBufferView() || !count->IsUint32()) return false;
  auto view = array.As<v8::ArrayBufferView>();
  const size_t n = count.As<v8::Uint32>()->Value();
  if (n * sizeof(T) > view->ByteLength()) return false;
  out.resize(n);
  if (n > 0) view->CopyContents(out.data(), n * sizeof(T));
  return true;
}

}  // namespace

void InstallExportEncoder(VmState& vm, v8::Local<v8::Context> context) {
  v8::Isolate* isolate = vm.isolate;
  v8::TryCatch tc(isolate);
  auto global = context->Global();
  auto is_array = Property(context, Property(context, global, Name(isolate, "Array")),
                           Name(isolate, "isArray"));
  auto object_ctor = Property(context, global, KeyOf(isolate, Key::kObject));
  auto get_proto = Property(context, object_ctor, Name(isolate, "getPrototypeOf"));
  auto keys = Property(context, object_ctor, Name(isolate, "keys"));
  auto op = Property(context, object_ctor, KeyOf(isolate, Key::kPrototype));
  if (!is_array->IsFunction() || !get_proto->IsFunction() || !keys->IsFunction() ||
      !op->IsObject()) {
    return;
  }
  auto ops_store = NativeStore(kOps * sizeof(std::uint32_t));
  auto nums_store = NativeStore(kNums * sizeof(double));
  std::shared_ptr<v8::BackingStore> ops_shared = std::move(ops_store);
  std::shared_ptr<v8::BackingStore> nums_shared = std::move(nums_store);
  auto ops = v8::Uint32Array::New(v8::ArrayBuffer::New(isolate, ops_shared), 0, kOps);
  auto nums = v8::Float64Array::New(v8::ArrayBuffer::New(isolate, nums_shared), 0, kNums);
  auto refs = v8::Array::New(isolate);
  auto skip = v8::Object::New(isolate);
  v8::Local<v8::Value> args[] = {is_array, get_proto, keys, op, skip, ops, nums, refs};
  v8::Local<v8::Function> encode;
  if (!MakeFunction(isolate, context, kEncoder, args).ToLocal(&encode)) return;
  auto& o = vm.originals;
  o.encode.Reset(isolate, encode);
  o.encode_skip.Reset(isolate, skip);
  o.encode_refs.Reset(isolate, refs);
  o.encode_ops = std::move(ops_shared);
  o.encode_nums = std::move(nums_shared);
}

std::optional<json::Value> DecodeExport(ScopeState& s, v8::Local<v8::Value> encoded) {
  v8::Isolate* isolate = s.isolate();
  const auto& o = s.vm.originals;
  if (encoded.IsEmpty() || encoded == o.encode_skip.Get(isolate)) return std::nullopt;
  const ExportBudget budget;
  // Copied out first: a getter run while decoding may use the encoder again. Reused between
  // calls; a decode inside a decode gets its own.
  struct Buffers {
    std::vector<std::uint32_t> ops;
    std::vector<double> nums;
    std::u16string text;
  };
  thread_local Buffers reused;
  thread_local bool busy = false;
  Buffers own;
  Buffers& b = busy ? own : reused;
  const bool outer = !busy;
  busy = true;
  struct Release {
    bool outer;
    ~Release() {
      if (outer) busy = false;
    }
  } release{outer};
  v8::Local<v8::String> str;
  size_t first = 0;
  if (encoded->IsString()) {
    const auto* ops = static_cast<const std::uint32_t*>(o.encode_ops->Data());
    const size_t n = std::min<size_t>(ops[0], kOps);
    b.ops.assign(ops, ops + n);
    b.nums.assign(static_cast<const double*>(o.encode_nums->Data()),
                  static_cast<const double*>(o.encode_nums->Data()) + kNums);
    str = encoded.As<v8::String>();
    first = 1;
  } else if (encoded->IsArray()) {
    auto parts = encoded.As<v8::Array>();
    v8::Local<v8::Value> p[5];
    for (uint32_t i = 0; i < 5; ++i) {
      if (!parts->Get(s.context, i).ToLocal(&p[i])) return std::nullopt;
    }
    if (!CopyTyped(p[0], p[1], b.ops) || !CopyTyped(p[2], p[3], b.nums) || !p[4]->IsString()) {
      return std::nullopt;
    }
    str = p[4].As<v8::String>();
    first = 1;
  } else {
    return std::nullopt;
  }
  b.text.resize(static_cast<size_t>(str->Length()));
  if (!b.text.empty()) {
    str->Write(isolate, reinterpret_cast<std::uint16_t*>(b.text.data()), 0,
               static_cast<int>(b.text.size()), v8::String::NO_NULL_TERMINATION);
  }
  if (b.ops.size() < first) return std::nullopt;
  // The values left to the native walk, taken out (and the list emptied) before any of them is
  // read: reading one may run the encoder again.
  std::vector<v8::Local<v8::Value>> refs;
  auto list = o.encode_refs.Get(isolate);
  if (const uint32_t n = list->Length(); n > 0) {
    refs.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (!list->Get(s.context, i).ToLocal(&refs[i])) return std::nullopt;
    }
    std::ignore = list->Set(s.context, KeyOf(isolate, Key::kLength), v8::Integer::New(isolate, 0));
  }
  Decoder d{isolate,
            s.context,
            std::span<const std::uint32_t>(b.ops).subspan(first),
            std::span<const double>(b.nums),
            b.text,
            refs};
  json::Value out = d.Value();
  if (d.bad) return std::nullopt;
  return out;
}

std::optional<json::Value> FastExport(ScopeState& s, v8::Local<v8::Value> v) {
  const auto& o = s.vm.originals;
  if (o.encode.IsEmpty()) return std::nullopt;
  // Values that need no walk.
  if (v.IsEmpty() || !v->IsObject() || v->IsFunction()) return std::nullopt;
  if (s.ctx.Done()) return std::nullopt;
  v8::Isolate* isolate = s.isolate();
  auto result = s.Guarded(
      [&] { return o.encode.Get(isolate)->Call(s.context, v8::Undefined(isolate), 1, &v); });
  if (!result.ok()) return json::Value();  // interrupted: a getter that did not end
  return DecodeExport(s, *result);
}

}  // namespace jslib::detail
