// The memory ceiling of engine instances: a script past it is cut, the VM that holds the memory
// is dropped, and the others on the instance go on.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "jslib/vm.h"

namespace jslib {
namespace {

class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = HeapLimit();
    SetHeapLimit(32);
  }
  void TearDown() override { SetHeapLimit(before_); }

  static std::unique_ptr<Vm> Make(Isolation isolation, const std::string& source) {
    auto vm = GetVm(isolation);
    EXPECT_TRUE(vm.ok());
    Scope scope(**vm, logger::Context());
    EXPECT_TRUE(scope.Run("setup.js", source).ok());
    return std::move(vm).value();
  }
  // Calls the global function `name`; the error, if any.
  static errors::Error Call(Vm& vm, const char* name) {
    auto scope = Scope::Enter(vm, logger::Context().WithTimeout(std::chrono::seconds(60)));
    if (!scope.ok()) return scope.error();
    auto r = (*scope)->Call((*scope)->Global(name), {});
    return r.ok() ? errors::Error() : r.error();
  }

 private:
  std::size_t before_ = 0;
};

TEST_F(Memory, AHeapBombIsCutAndItsVmDroppedOnEveryKindOfInstance) {
  for (Isolation isolation : {Isolation::kShared, Isolation::kOwn}) {
    auto neighbour = Make(Isolation::kShared, "var kept = [1, 2, 3]; function f() { return 1; }");
    auto bomb = Make(isolation,
                     "function f() { var a = []; while (true) a.push(new Array(1e5).fill(1.5)); }");
    errors::Error err = Call(*bomb, "f");
    const auto* hit = err.Find<MemoryLimitError>();
    ASSERT_NE(hit, nullptr) << err.Text();
    EXPECT_TRUE(hit->held());
    EXPECT_EQ(err.Text(), "脚本内存超限: 上限=32MiB");
    EXPECT_TRUE(Dropped(*bomb));
    // Every later run on the dropped VM fails the same way; the neighbour is untouched.
    EXPECT_NE(Call(*bomb, "f").Find<MemoryLimitError>(), nullptr);
    EXPECT_FALSE(Dropped(*neighbour));
    EXPECT_TRUE(Call(*neighbour, "f").ok());
  }
}

TEST_F(Memory, TheVmThatHoldsTheMemoryIsTheOneDropped) {
  // The steady VM's call makes only garbage, and is the one that crosses the ceiling; the leaky
  // VM holds memory across calls, under the ceiling: one large array, or many small objects,
  // whose marking takes the engine many steps (more on a loaded machine) and must still end in
  // an answer, or less than what the steady VM's top level holds for good (what it grew by
  // counts, not what it holds).
  const char* garbage = "function f() { var t = []; for (;;) t.push(new Array(1e5).fill(2.5)); }";
  const std::string big_steady = std::string("var kept = new Array(1.25e6).fill(0.5);") + garbage;
  const std::pair<std::string, std::string> cases[] = {
      {garbage, "var keep = []; function f() { keep.push(new Array(2.4e6).fill(1.5)); }"},
      {garbage,
       "var head = null;"
       "function f() { for (var i = 0; i < 5e5; ++i) head = {n: i, next: head}; }"},
      {big_steady, "var keep = []; function f() { keep.push(new Array(1e6).fill(1.5)); }"},
  };
  for (const auto& [steady_script, leaky_script] : cases) {
    SCOPED_TRACE(leaky_script);
    // Made in one batch, one after the other: both on the batch's one instance.
    VmBatch batch;
    VmBatch::Member member(batch);
    auto steady = Make(Isolation::kShared, steady_script);
    ReleaseMemory();  // its top level's garbage goes: the instance has room for the next VM
    auto leaky = Make(Isolation::kShared, leaky_script);
    ASSERT_TRUE(SameInstance(*steady, *leaky));
    ASSERT_TRUE(Call(*leaky, "f").ok());
    errors::Error err = Call(*steady, "f");
    const auto* hit = err.Find<MemoryLimitError>();
    ASSERT_NE(hit, nullptr) << err.Text();
    EXPECT_FALSE(hit->held());
    EXPECT_TRUE(Dropped(*leaky));
    EXPECT_FALSE(Dropped(*steady));
  }
}

// A VM whose call waits outside the engine (a sleep, a publish) while a neighbour on its
// instance crosses the ceiling: the waiting VM holds the memory, so it is the one dropped, but
// only when its call comes back, which then fails; nothing is released under the call.
TEST_F(Memory, AVmDroppedWhileItsCallWaitsIsReleasedWhenTheCallReturns) {
  VmBatch batch;
  VmBatch::Member member(batch);
  auto sleeper = Make(Isolation::kShared,
                      "var held; function f(wait, payload) {"
                      "  held = new Array(2.4e6).fill(0.5); wait(); return {n: held.length}; }");
  auto grower = Make(Isolation::kShared,
                     "function f() { var t = []; for (;;) t.push(new Array(1e5).fill(2.5)); }"
                     "function g() { return 1; }");
  ASSERT_TRUE(SameInstance(*sleeper, *grower));
  std::promise<void> waiting;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  errors::Error sleeper_err;
  std::thread runner([&] {
    auto scope = Scope::Enter(*sleeper, logger::Context().WithTimeout(std::chrono::seconds(60)));
    ASSERT_TRUE(scope.ok());
    Value wait = (*scope)->Function("wait", [&](Scope& s, std::span<const Value>) {
      s.Unlocked([&] {
        waiting.set_value();
        resumed.wait();
      });
      return Value();
    });
    const std::uint8_t payload[] = {1, 2, 3};
    json::Value exported;
    Value args[] = {wait};
    auto r = CallWithBuffer(**scope, (*scope)->Global("f"), args, payload, &exported);
    ASSERT_TRUE(r.has_value());
    sleeper_err = r->ok() ? errors::New("returned") : r->error();
  });
  waiting.get_future().wait();
  errors::Error err = Call(*grower, "f");
  const auto* hit = err.Find<MemoryLimitError>();
  ASSERT_NE(hit, nullptr) << err.Text();
  EXPECT_FALSE(hit->held());
  resume.set_value();
  runner.join();
  const auto* held = sleeper_err.Find<MemoryLimitError>();
  ASSERT_NE(held, nullptr) << sleeper_err.Text();
  EXPECT_TRUE(held->held());
  EXPECT_TRUE(Dropped(*sleeper));
  EXPECT_FALSE(Dropped(*grower));
  EXPECT_TRUE(Call(*grower, "g").ok());
  EXPECT_NE(Call(*sleeper, "f").Find<MemoryLimitError>(), nullptr);
}

// The budget of all instances together: a VM that holds memory on one instance is the one
// dropped when a call on another crosses the budget, even while it is idle; array buffers past
// the budget fail inside their script.
TEST_F(Memory, PastTheProcessBudgetTheInstanceThatHoldsTheMostGivesBack) {
  SetMemoryBudget(40);
  struct Restore {
    ~Restore() { SetMemoryBudget(0); }
  } restore;
  std::unique_ptr<Vm> holder;
  {
    VmBatch batch;
    VmBatch::Member member(batch);
    holder =
        Make(Isolation::kShared, "var keep; function f() { keep = new Array(2.4e6).fill(1.5); }");
  }
  auto grower = Make(Isolation::kOwn,
                     "function f() { var t = []; for (;;) t.push(new Array(1e5).fill(2.5)); }"
                     "function g() { return 1; }"
                     "function buffers() {"
                     "  var held = [];"
                     "  try { for (;;) held.push(new Uint8Array(8 << 20)); }"
                     "  catch (e) { if (!(e instanceof RangeError)) throw e; }"
                     "  return held.length; }");
  ASSERT_FALSE(SameInstance(*holder, *grower));
  ASSERT_TRUE(Call(*holder, "f").ok());  // about 19 MiB, idle from now on
  ReleaseMemory();                       // a collection counts it, as one soon would
  errors::Error err = Call(*grower, "f");
  const auto* hit = err.Find<MemoryLimitError>();
  ASSERT_NE(hit, nullptr) << err.Text();
  EXPECT_TRUE(hit->process_wide());
  EXPECT_FALSE(hit->held());
  EXPECT_EQ(err.Text(), "脚本内存超限: 全部脚本共用上限=40MiB");
  EXPECT_TRUE(Dropped(*holder));
  EXPECT_FALSE(Dropped(*grower));
  EXPECT_TRUE(Call(*grower, "g").ok());
  // Array buffers count too: 8 MiB each stop at the budget, whatever the instance's own
  // ceiling.
  EXPECT_TRUE(Call(*grower, "buffers").ok());
  EXPECT_LE(ScriptMemoryHeld(), std::size_t{40} << 20);
}

TEST_F(Memory, ArrayBuffersPastTheCeilingFailInsideTheScript) {
  auto vm = Make(Isolation::kShared,
                 "var held = [];"
                 "function f() {"
                 "  try { for (;;) held.push(new Uint8Array(4 << 20)); }"
                 "  catch (e) { if (!(e instanceof RangeError)) throw e; held = []; }"
                 "}");
  EXPECT_TRUE(Call(*vm, "f").ok());
  EXPECT_FALSE(Dropped(*vm));
}

// WebAssembly memory lives outside the heap and the array buffers' allocator, where no ceiling
// reaches it: scripts have no WebAssembly at all, and a script that tries fails inside itself.
TEST_F(Memory, WebAssemblyMemoryFailsInsideTheScript) {
  auto vm = Make(Isolation::kShared,
                 "var grown = 0;"
                 "function f() {"
                 "  try {"
                 "    var m = new WebAssembly.Memory({initial: 1, maximum: 65536});"
                 "    for (;;) { m.grow(8192); grown++; }"
                 "  } catch (e) { if (!(e instanceof ReferenceError)) throw e; }"
                 "  if (grown > 0) throw new Error('grew ' + grown);"
                 "}");
  EXPECT_TRUE(Call(*vm, "f").ok());
  EXPECT_FALSE(Dropped(*vm));
}

TEST_F(Memory, InterruptEndsARunningCallAndEveryLaterOne) {
  auto vm = Make(Isolation::kShared, "function f() { for (;;) {} }");
  errors::Error err;
  std::thread runner([&] {
    auto scope = Scope::Enter(*vm, logger::Context());
    ASSERT_TRUE(scope.ok());
    auto r = (*scope)->Call((*scope)->Global("f"), {});
    err = r.ok() ? errors::New("returned") : r.error();
  });
  // Interrupt before the call starts is as good as during it: either way it ends.
  Interrupt(*vm);
  runner.join();
  EXPECT_EQ(err.Text(), "脚本执行被中断: 驱动停止");
  EXPECT_EQ(Call(*vm, "f").Text(), "脚本执行被中断: 驱动停止");
}

}  // namespace
}  // namespace jslib
