#pragma once
// One table VM of a fixed script for a whole fuzzing run (the engine is set up once).

#include <chrono>

#include "internal/services/js_vm.h"
#include "jslib/vm.h"

namespace fuzz {

inline internal::services::JSvm& ScriptVm(const char* script) {
  static auto* vm = [script] {
    jslib::Init();
    auto made = internal::services::JSvm::NewModelJsVM(
        logger::Context(), "fuzz", script,
        internal::services::ScriptLimits{std::chrono::milliseconds(500)});
    return made.ok() ? made->release() : nullptr;
  }();
  return *vm;
}

}  // namespace fuzz
