// An entered stretch of work on a VM, and its waits outside the engine.
#include "jslib/engine.h"
#include "logger/no_wait.h"

namespace jslib::detail {

namespace {

// The VM's global environment; a dropped VM gets an empty one.
v8::Local<v8::Context> ContextOf(VmState& vm) {
  if (vm.context.IsEmpty()) {
    auto fresh = v8::Context::New(vm.isolate);
    fresh->SetAlignedPointerInEmbedderData(kVmSlot, nullptr);
    vm.context.Reset(vm.isolate, fresh);
    return fresh;
  }
  return vm.context.Get(vm.isolate);
}

}  // namespace

ScopeState::ScopeState(VmState& state, const logger::Context& c)
    : turn(state.gate),
      locker(state.isolate),
      isolate_scope(state.isolate),
      collect{*state.instance},
      handles(state.isolate),
      context(ContextOf(state)),
      context_scope(context),
      ctx(c),
      vm(state),
      outer(state.active) {
  state.active = this;
}

ScopeState::~ScopeState() {
  vm.active = outer;
}

ScopeState::CollectDropped::~CollectDropped() {
  if (instance.collect.load(std::memory_order_relaxed) && instance.collect.exchange(false)) {
    instance.isolate->LowMemoryNotification();
  }
}

bool RunUnlocked(ScopeState& scope, const std::function<void()>& fn) {
  VmState& vm = scope.vm;
  if (logger::MustNotWait()) {
    // Its caller runs the message again where a wait holds up no connection.
    vm.Interrupt(errors::Error(std::make_shared<WouldWaitError>()));
    return false;
  }
  v8::Isolate* isolate = vm.isolate;
  Watchdog& dog = Engine::watchdog();
  bool by_share = false;
  if (scope.ticket != 0 && dog.Disarm(std::exchange(scope.ticket, 0), &by_share)) {
    if (by_share) vm.Interrupt(errors::Error(std::make_shared<SharedThreadError>()));
    return false;
  }
  // Another VM may run on the instance meanwhile: a stop must not terminate it.
  if (!vm.life.Leave()) return false;
  VmLife::Back back;
  struct Resume {
    VmState& vm;
    VmLife::Back& back;
    ~Resume() { back = vm.life.Return(); }
  };
  const auto t0 = std::chrono::steady_clock::now();
  if (vm.gate == nullptr) {
    Resume resume{vm, back};
    fn();
  } else {
    Resume resume{vm, back};
    v8::Unlocker unlocker(isolate);
    // Taken back before the engine's lock, also when `fn` throws.
    // The call's time limit, declared on the gate, is declared again once it is back.
    struct Handover {
      Gate* gate;
      Gate::TimePoint until;
      int depth;
      ~Handover() {
        gate->Reacquire(depth);
        if (until != Gate::TimePoint{}) gate->HolderUntil(until);
      }
    } handover{vm.gate, vm.gate->holder_until(), vm.gate->ReleaseAll()};
    fn();
  }
  vm.outside += std::chrono::steady_clock::now() - t0;
  // What was asked for meanwhile comes first: the script must not go on with a state that is
  // to be released.
  if (back.stopped) {
    vm.Interrupt(errors::New("脚本执行被中断: 驱动停止"));
    return false;
  }
  if (back.drop_asked) {
    vm.Interrupt(errors::Error(std::make_shared<MemoryLimitError>(vm.instance->limit >> 20, true)));
    return false;
  }
  if (scope.ctx.Done()) {
    vm.Interrupt(InterruptedError(scope.ctx));
    return false;
  }
  if (auto deadline = scope.ctx.Deadline()) {
    scope.ticket = dog.Arm(isolate, *deadline);
  } else if (scope.shared != nullptr) {
    // The share counts from the call's start: waits do not renew it.
    scope.ticket = dog.Arm(isolate, scope.shared_until, scope.shared, scope.shared_work);
  }
  return true;
}

}  // namespace jslib::detail
