// Libraries a VM runs on the first use of their global.
#include "jslib/engine.h"

namespace jslib::detail {

// The result is what the library's wrapper function returns when called without arguments. The
// unbound script is kept per isolate, so a second context on the same isolate skips compiling and
// only binds and runs it. An empty result means that compiling, running or calling failed, or that
// the script gave no function.
v8::MaybeLocal<v8::Value> RunLazyLibrary(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         const std::vector<LazyLibrary>& libs, size_t index) {
  const LazyLibrary& lib = libs[index];
  auto& scripts = IsolateData::Of(isolate).lazy_scripts;
  if (scripts.size() <= index) scripts.resize(libs.size());
  if (scripts[index].IsEmpty()) {
    // CachedData does not take over the bytes here, it only points at them, so lib.code has to
    // stay in place while the compile runs. If V8 rejects the cache, it compiles from the source
    // text instead.
    auto* code =
        new v8::ScriptCompiler::CachedData(lib.code.data(), static_cast<int>(lib.code.size()));
    v8::ScriptOrigin origin(isolate, Str(isolate, lib.path));
    v8::ScriptCompiler::Source source(Str(isolate, lib.wrapped), origin, code);  // owns `code`
    v8::Local<v8::UnboundScript> unbound;
    if (!v8::ScriptCompiler::CompileUnboundScript(isolate, &source,
                                                  v8::ScriptCompiler::kConsumeCodeCache)
             .ToLocal(&unbound)) {
      return {};
    }
    scripts[index].Reset(isolate, unbound);
  }
  v8::Local<v8::Value> fn;
  if (!scripts[index].Get(isolate)->BindToCurrentContext()->Run(context).ToLocal(&fn) ||
      !fn->IsFunction()) {
    return {};
  }
  return fn.As<v8::Function>()->Call(context, v8::Undefined(isolate), 0, nullptr);
}

namespace {

void DefineData(v8::Local<v8::Context> context, v8::Local<v8::Name> name,
                v8::Local<v8::Value> value) {
  auto global = context->Global();
  // The accessor goes first, so that the value lands as an ordinary property and later reads no
  // longer reach LazyGet.
  std::ignore = global->Delete(context, name);
  std::ignore = global->CreateDataProperty(context, name, value);
}

// First read of a lazy global: run the library, then make it and its alias plain properties.
void LazyGet(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  const auto index = static_cast<size_t>(info.Data().As<v8::Integer>()->Value());
  v8::Local<v8::Value> value;
  const auto& libs = Engine::Get().lazy();
  auto& running = IsolateData::Of(isolate).lazy_running;
  if (running.size() < libs.size()) running.resize(libs.size());
  if (running[index]) return;  // read by the library itself while loading (lodash keeps `_`)
  running[index] = true;
  const bool ran = RunLazyLibrary(isolate, context, libs, index).ToLocal(&value);
  // Cleared on failure too, so the next read of the global tries the library again instead of
  // finding it marked as running.
  running[index] = false;
  if (!ran) return;  // the exception propagates
  const LazyLibrary& lib = libs[index];
  DefineData(context, Name(isolate, lib.global), value);
  if (!lib.alias.empty()) DefineData(context, Name(isolate, lib.alias), value);
  info.GetReturnValue().Set(value);
}

// A script that assigns the global first replaces it without running the library.
void LazySet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
             const v8::PropertyCallbackInfo<void>& info) {
  DefineData(info.GetIsolate()->GetCurrentContext(), name, value);
}

}  // namespace

// Nothing is compiled here. Each global and its alias get accessors carrying the same index into
// the engine's list, so whichever name is read first loads the library for both. The list must
// keep its order afterwards, since LazyGet looks the library up by that index.
void InstallLazyLibraries(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  const auto& libs = Engine::Get().lazy();
  auto global = context->Global();
  for (size_t i = 0; i < libs.size(); ++i) {
    auto data = v8::Integer::New(isolate, static_cast<int>(i));
    std::ignore =
        global->SetAccessor(context, Name(isolate, libs[i].global), &LazyGet, &LazySet, data);
    if (!libs[i].alias.empty()) {
      std::ignore =
          global->SetAccessor(context, Name(isolate, libs[i].alias), &LazyGet, &LazySet, data);
    }
  }
}

}  // namespace jslib::detail
