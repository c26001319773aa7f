// The memory ceiling of engine instances: a script past it is cut, the VM that holds the memory
// is dropped, and the others on the instance go on.
#include <gtest/gtest.h>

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
  // Both on one shared instance: a new ceiling makes a fresh one, and the second VM joins it.
  auto steady = Make(Isolation::kShared,
                     "var big = new Array(1.2e6).fill(0.5);"
                     "function f() { var t = new Array(2e5).fill(2.5); return t.length; }");
  auto leaky = Make(Isolation::kShared,
                    "var keep = []; function f() { keep.push(new Array(2e5).fill(1.5)); }");
  bool leaky_hit = false;
  for (int i = 0; i < 400 && !leaky_hit; ++i) {
    errors::Error err = Call(*leaky, "f");
    if (const auto* hit = err.Find<MemoryLimitError>()) {
      EXPECT_TRUE(hit->held());
      leaky_hit = true;
    } else {
      ASSERT_TRUE(err.ok()) << err.Text();
    }
    // The steady VM's call may be the one cut; it is not the one dropped.
    err = Call(*steady, "f");
    if (const auto* hit = err.Find<MemoryLimitError>()) {
      EXPECT_FALSE(hit->held());
      leaky_hit = Dropped(*leaky);
    } else {
      ASSERT_TRUE(err.ok()) << err.Text();
    }
  }
  EXPECT_TRUE(leaky_hit);
  EXPECT_TRUE(Dropped(*leaky));
  EXPECT_FALSE(Dropped(*steady));
  EXPECT_TRUE(Call(*steady, "f").ok());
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
