// A VM's engine state: released when it is dropped or goes, ended when interrupted.
#include "jslib/engine.h"

namespace jslib::detail {

void VmState::Drop() {
  // The environment may outlive the VM in the heap until a collection: the measurement must
  // not find this VM through it.
  if (!context.IsEmpty()) {
    v8::HandleScope handles(isolate);
    context.Get(isolate)->SetAlignedPointerInEmbedderData(kVmSlot, nullptr);
  }
  state = StateMap();
  modules.clear();
  kept.clear();
  console.Reset();
  noop.Reset();
  originals.call.Reset();
  originals.buffer_prototype.Reset();
  originals.encode.Reset();
  originals.encode_skip.Reset();
  originals.encode_refs.Reset();
  originals.last_result.Reset();
  originals.encode_ops.reset();
  originals.encode_nums.reset();
  context.Reset();
}

VmState::~VmState() {
  if (instance == nullptr) return;
  {
    // Through the gate, as any other user of a shared instance.
    if (gate != nullptr) gate->Acquire(nullptr);
    GateTurn turn(gate);
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    Drop();
    if (!own_isolate) isolate->ContextDisposedNotification();
  }
  if (!own_isolate) Engine::Get().Leave(instance);
}

void VmState::Interrupt(errors::Error err) {
  auto context = isolate->GetCurrentContext();
  if (noop.IsEmpty()) {  // made on the first interruption, not with every VM
    auto fn = v8::Script::Compile(context, Str(isolate, "(function () {})"))
                  .ToLocalChecked()
                  ->Run(context)
                  .ToLocalChecked();
    noop.Reset(isolate, fn.As<v8::Function>());
  }
  interrupt = std::move(err);
  isolate->TerminateExecution();
  // Termination is only requested above; entering script code makes it take effect now.
  std::ignore = noop.Get(isolate)->Call(context, v8::Undefined(isolate), 0, nullptr);
}

}  // namespace jslib::detail
