// Payload fast paths: the message bytes made a Buffer in script code as the library makes one,
// and the no-argument `toString()` of a Buffer decoded natively. Each gives exactly what the
// script's Buffer library would. The payload is always made with the functions the VM began
// with: a script that replaced `Buffer`, `Buffer.from`, `Uint8Array` or `Object.setPrototypeOf`
// (or set `Buffer = undefined`) still gets the library's Buffer, as every other message did.

#include <cstring>
#include <tuple>

#include "jslib/engine.h"

namespace jslib::detail {
namespace {

// The library's toString decodes valid UTF-8 exactly as the engine does; anything else (an
// argument, invalid bytes, another receiver) goes to the library's own function, the data.
void ToString(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Value> self = info.This();
  if (info.Length() == 0 && self->IsUint8Array()) {
    auto view = self.As<v8::Uint8Array>();
    const size_t n = view->ByteLength();
    if (n == 0) {
      info.GetReturnValue().SetEmptyString();
      return;
    }
    if (n <= static_cast<size_t>(v8::String::kMaxLength)) {
      char stack[256];
      std::unique_ptr<char[]> heap;
      char* bytes = stack;
      if (n > sizeof stack) {
        heap.reset(new char[n]);
        bytes = heap.get();
      }
      view->CopyContents(bytes, n);
      if (ValidUtf8(reinterpret_cast<const std::uint8_t*>(bytes), n)) {
        v8::Local<v8::String> s;
        if (v8::String::NewFromUtf8(isolate, bytes, v8::NewStringType::kNormal, static_cast<int>(n))
                .ToLocal(&s)) {
          info.GetReturnValue().Set(s);
        }
        return;
      }
    }
  }
  std::vector<v8::Local<v8::Value>> args(static_cast<size_t>(info.Length()));
  for (int i = 0; i < info.Length(); ++i) args[static_cast<size_t>(i)] = info[i];
  v8::Local<v8::Value> out;
  if (info.Data()
          .As<v8::Function>()
          ->Call(isolate->GetCurrentContext(), self, info.Length(), args.data())
          .ToLocal(&out)) {
    info.GetReturnValue().Set(out);
  }
}

}  // namespace

bool ValidUtf8(const std::uint8_t* p, size_t n) {
  const std::uint8_t* end = p + n;
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || !cont(1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (end - p < 3 || !cont(1) || !cont(2)) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogates
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (end - p < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] > 0x8F) return false;  // past U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Calls the handler with the payload made into a Buffer in script code, as the library does
// (a Uint8Array with Buffer.prototype), from a one-byte string of the bytes: one entry into
// script code for both, with the library's class and the builtins the VM began with, whatever
// the script has done to its globals since.
// With `withExport`, it returns the result encoder's output (see export_fast.cc) and leaves the
// result in last[0].
constexpr std::string_view kCallWithBuffer =
    R"((function (proto, U8, setProto, enc, last) {
  'use strict';
  return function (h, s, argc, a0, a1, withExport) {
    const n = s.length;
    const buf = new U8(n);
    for (let i = 0; i < n; i++) buf[i] = s.charCodeAt(i);
    setProto(buf, proto);
    const r = argc === 1 ? h(a0, buf) : h(a0, a1, buf);
    if (!withExport) return r;
    last[0] = r;
    return r !== null && typeof r === 'object' ? enc(r) : undefined;
  };
}))";

void InstallBufferFastPaths(VmState& vm, v8::Local<v8::Context> context) {
  v8::Isolate* isolate = vm.isolate;
  auto global = context->Global();
  auto buffer = Property(context, global, KeyOf(isolate, Key::kBufferClass));
  auto from = Property(context, buffer, KeyOf(isolate, Key::kFrom));
  auto object = Property(context, global, KeyOf(isolate, Key::kObject));
  auto set_prototype_of = Property(context, object, KeyOf(isolate, Key::kSetPrototypeOf));
  auto uint8array = Property(context, global, KeyOf(isolate, Key::kUint8Array));
  auto prototype = Property(context, buffer, KeyOf(isolate, Key::kPrototype));
  auto to_string = Property(context, prototype, KeyOf(isolate, Key::kToString));
  if (!buffer->IsFunction() || !from->IsFunction() || !set_prototype_of->IsFunction() ||
      !uint8array->IsFunction() || !prototype->IsObject() || !to_string->IsFunction()) {
    return;  // no library to stand in for: the general paths only
  }
  v8::TryCatch tc(isolate);
  v8::Local<v8::Value> encode = vm.originals.encode.IsEmpty()
                                    ? v8::Undefined(isolate).As<v8::Value>()
                                    : vm.originals.encode.Get(isolate).As<v8::Value>();
  auto last = v8::Array::New(isolate, 1);
  v8::Local<v8::Value> args[] = {prototype, uint8array, set_prototype_of, encode, last};
  v8::Local<v8::Function> call;
  if (!MakeFunction(isolate, context, kCallWithBuffer, args).ToLocal(&call)) return;
  vm.originals.call.Reset(isolate, call);
  vm.originals.buffer_prototype.Reset(isolate, prototype.As<v8::Object>());
  vm.originals.last_result.Reset(isolate, last);
  v8::Local<v8::Function> native;
  if (v8::Function::New(context, &ToString, to_string, 0, v8::ConstructorBehavior::kThrow)
          .ToLocal(&native)) {
    native->SetName(KeyOf(isolate, Key::kToString));
    std::ignore = prototype.As<v8::Object>()->Set(context, KeyOf(isolate, Key::kToString), native);
  }
}

}  // namespace jslib::detail
