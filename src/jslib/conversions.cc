// Texts, names and errors between the engine and the driver.
#include "jslib/engine.h"
#include "strfmt/printf.h"

namespace jslib::detail {

// Made on the first call for an isolate and kept in its data slot 0. The check and the store take
// no lock, so two threads must not be here at once for one isolate.
IsolateData& IsolateData::Of(v8::Isolate* isolate) {
  auto* data = static_cast<IsolateData*>(isolate->GetData(0));
  if (data == nullptr) {
    data = new IsolateData();  // lives as long as the isolate; freed in ~VmState for own ones
    isolate->SetData(0, data);
  }
  return *data;
}

// Each name is made once per isolate, on first use, and then served from its slot.
v8::Local<v8::String> KeyOf(v8::Isolate* isolate, Key key) {
  static constexpr std::string_view kNames[] = {
      "buffer", "from",           "offset",     "length",    "Buffer",
      "Object", "setPrototypeOf", "Uint8Array", "prototype", "toString"};
  // Checks the count only: kNames must also follow the order of Key, or a key silently reads
  // another property.
  static_assert(std::size(kNames) == static_cast<size_t>(Key::kCount));
  auto& slot = IsolateData::Of(isolate).keys[static_cast<int>(key)];
  if (slot.IsEmpty()) slot.Set(isolate, Name(isolate, kNames[static_cast<int>(key)]));
  return slot.Get(isolate);
}

// Gives "text at resource:line:column", or the text alone when the engine has no message.
errors::Error ExceptionError(v8::Isolate* isolate, const v8::TryCatch& tc) {
  if (!tc.HasCaught()) return errors::New("script error");
  std::string text = Utf8(isolate, tc.Exception());
  v8::Local<v8::Message> message = tc.Message();
  if (!message.IsEmpty()) {
    auto context = isolate->GetCurrentContext();
    text += " at " + Utf8(isolate, message->GetScriptResourceName());
    text += ":" + std::to_string(message->GetLineNumber(context).FromMaybe(0));
    // The engine counts columns from 0, so a start column of 4 is printed as 5.
    text += ":" + std::to_string(message->GetStartColumn(context).FromMaybe(0) + 1);
  }
  return errors::New(text);
}

errors::Error InterruptedError(const logger::Context& ctx) {
  errors::Error cause = ctx.Err();
  return errors::New(strfmt::Sprintf(
      "脚本执行被中断: %s", cause ? cause.Text() : std::string("context deadline exceeded")));
}

// Takes the length from the view, so no terminator is needed. A text too long for an engine string
// ends the process in ToLocalChecked.
v8::Local<v8::String> Str(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

// Like Str, but internalized: equal texts share one string, which suits property keys.
v8::Local<v8::String> Name(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kInternalized,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

// For a non-string, ToString may run script code and throw; the result is then empty and the
// exception is left to the caller's TryCatch.
std::string Utf8(v8::Isolate* isolate, v8::Local<v8::Value> v) {
  v8::Local<v8::String> s;
  if (v->IsString()) {
    s = v.As<v8::String>();
  } else if (!v->ToString(isolate->GetCurrentContext()).ToLocal(&s)) {
    return std::string();
  }
  constexpr int kFlags = v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8;
  // Short texts (keys, most values) in one pass through a buffer that always fits: at most
  // three bytes per UTF-16 unit.
  if (const int n = s->Length(); n <= 128) {
    char buf[3 * 128];
    // A surrogate pair takes two units but four bytes, within the six allowed for it.
    const int written = s->WriteUtf8(isolate, buf, 3 * n, nullptr, kFlags);
    return std::string(buf, static_cast<size_t>(written));
  }
  // Straight into the result: one allocation.
  std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
  s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr, kFlags);
  return out;
}

// A holder that is not an object gives undefined, so lookups can be chained without a check
// between them. A getter that throws also gives undefined.
v8::Local<v8::Value> Property(v8::Local<v8::Context> context, v8::Local<v8::Value> holder,
                              v8::Local<v8::String> key) {
  v8::Local<v8::Value> out;
  if (!holder->IsObject() || !holder.As<v8::Object>()->Get(context, key).ToLocal(&out)) {
    return v8::Undefined(context->GetIsolate());
  }
  return out;
}

// Evaluates factory to a function, calls it with args and returns the function that it gives back.
// The args live on in that closure, so later changes to script globals do not replace them. Any
// failed step gives an empty result, with a thrown exception left to the caller's TryCatch.
v8::MaybeLocal<v8::Function> MakeFunction(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                          std::string_view factory,
                                          std::span<v8::Local<v8::Value>> args) {
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> made, fn;
  if (!v8::Script::Compile(context, Str(isolate, factory)).ToLocal(&script) ||
      !script->Run(context).ToLocal(&made) || !made->IsFunction() ||
      !made.As<v8::Function>()
           ->Call(context, v8::Undefined(isolate), static_cast<int>(args.size()), args.data())
           .ToLocal(&fn) ||
      !fn->IsFunction()) {
    return {};
  }
  return fn.As<v8::Function>();
}

}  // namespace jslib::detail
