// The payload and result fast paths give exactly what the general ones give.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "jslib/engine.h"
#include "jslib/vm.h"
#include "json/json.h"
#include "logger/logger.h"

namespace jslib {
namespace {

// A failed GetVm is recorded with EXPECT, since the ASSERT macros need a function returning void,
// and null comes back. The default here is an engine instance of the VM's own; a test has to ask
// for a shared one.
std::unique_ptr<Vm> NewVm(Isolation isolation = Isolation::kOwn) {
  auto vm = GetVm(isolation);
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(vm).value() : nullptr;
}

// Same kinds and values all the way down; NaN equals NaN.
bool Same(const json::Value& a, const json::Value& b) {
  // Kinds are compared before values, so two values that would print alike but are held as
  // different kinds do not count as the same.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Value::Kind::kDouble:
      // Comparing bits instead of using == keeps 0 and -0 apart, which == would call equal. The
      // NaN test comes first because NaN can carry different bits, and any two NaNs are to match.
      return (std::isnan(a.as_double()) && std::isnan(b.as_double())) ||
             std::bit_cast<std::uint64_t>(a.as_double()) ==
                 std::bit_cast<std::uint64_t>(b.as_double());
    case json::Value::Kind::kArray: {
      const auto &x = a.as_array(), &y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Same(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Value::Kind::kObject: {
      const auto &x = a.as_object(), &y = b.as_object();
      // Equal sizes are checked first because the loop below tests only i against its end; j would
      // otherwise run past the end of a shorter object.
      if (x.size() != y.size()) return false;
      auto i = x.begin();
      auto j = y.begin();
      // Members are paired by position, so a difference in iteration order fails even when both
      // objects hold the same keys and values.
      for (; i != x.end(); ++i, ++j) {
        if (i->first != j->first || !Same(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Random values of every shape a script can return, from a seeded generator in script code.
constexpr const char* kShapes = R"(
var seed = 12345;
function rnd(n) { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; }
var texts = ['', 'a', 'Ünïcødé 中文', '\ud83d\ude00', 'lone \ud800 high', 'lone \udc00 low',
             'tab\tnl\n"q"', 'x'.repeat(300), '0', '1e3'];
var numbers = [0, -0, 1, -1, 255, 2.5, -3.75, 1e300, -1e-300, NaN, Infinity, -Infinity,
               9007199254740993, 9223372036854775807, -9223372036854775808, 2 ** 63, 0.1 + 0.2];
function leaf() {
  switch (rnd(22)) {
    case 0: return texts[rnd(texts.length)];
    case 1: return numbers[rnd(numbers.length)];
    case 2: return rnd(2) === 0;
    case 3: return null;
    case 4: return undefined;
    case 5: return function f() {};
    case 6: return Symbol('s');
    case 7: return BigInt(rnd(1000)) * (rnd(2) ? 1n : 123456789012345678901234567890n);
    case 8: return new Date(rnd(2) ? 0 : 1700000000000);
    case 9: return new Number(rnd(100) / 4);
    case 10: return new String('boxed');
    case 11: return new Boolean(rnd(2));
    case 12: return new Uint8Array([1, 2, rnd(256)]);
    case 13: return new ArrayBuffer(rnd(4));
    case 14: return new Map([[1, 2]]);
    case 15: { class P { constructor() { this.x = 1; } } return new P(); }
    case 16: { const o = Object.create(null); o.k = rnd(9); return o; }
    case 17: return Object.setPrototypeOf(new Date(0), Object.prototype);
    case 18: return new Proxy({a: 1, b: [2]}, {});
    case 19: return new Proxy([1, 'two', {three: 3}], {});
    case 20: { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; }
    default: return Buffer.from([rnd(256)]);
  }
}
function value(depth) {
  const k = rnd(depth > 4 ? 2 : 6);
  if (k < 2) return leaf();
  if (k === 2) { const a = []; for (let i = rnd(5); i > 0; i--) a.push(value(depth + 1)); return a; }
  if (k === 3) { const a = [1, , 3]; a[5] = value(depth + 1); return a; }
  const o = {};
  for (let i = rnd(6); i > 0; i--) o[rnd(3) ? 'k' + rnd(50) : String(rnd(20))] = value(depth + 1);
  if (rnd(8) === 0) Object.defineProperty(o, 'hidden', {value: 1, enumerable: false});
  if (rnd(8) === 0) Object.defineProperty(o, 'got', {get() { return 'g'; }, enumerable: true});
  if (rnd(8) === 0) o[Symbol('s')] = 1;
  return o;
}
function deep(n) { let v = {end: true}; for (let i = 0; i < n; i++) v = rnd(2) ? [v] : {v: v}; return v; }
var shapes = [];
for (let i = 0; i < 400; i++) shapes.push(value(0));
shapes.push(deep(63), deep(64), deep(65), deep(200));
shapes.push({bad: 1, get boom() { throw new Error('x'); }, after: 2});
// Larger than the encoder's own lists.
const many = {}; for (let i = 0; i < 700; i++) many['k' + i] = i % 3 ? i / 7 : [new Date(i), 'v' + i];
shapes.push(many, Array.from({length: 3000}, (_, i) => i * 1.5));
shapes;
)";

// Builds the shapes once in a script, then reads each element three ways: with the native walk,
// with FastExport and with the public Scope::Export. The native walk is the reference that the
// other two are held to.
TEST(FastPaths, ResultsReadTheSameAsTheNativeWalk) {
  auto vm = NewVm();
  Scope scope(*vm, logger::Context());
  // The script ends in the bare expression shapes, and that value is what Run gives back: 400
  // random values, four deep nestings, one object with a throwing getter and two large values, 407
  // in all.
  auto shapes = scope.Run("shapes.js", kShapes);
  ASSERT_TRUE(shapes.ok()) << shapes.error().Text();
  auto* s = detail::ScopeStateOf(scope);
  auto list = detail::ScopeState::In(*shapes).As<v8::Array>();
  int fast = 0;
  v8::TryCatch quiet(s->isolate());  // the getter that throws
  for (uint32_t i = 0; i < list->Length(); ++i) {
    v8::Local<v8::Value> v = list->Get(s->context, i).ToLocalChecked();
    const json::Value general = detail::Export(s->isolate(), s->context, v);
    // An empty result means the fast path declined the value, which is allowed for odd shapes.
    // Only a result that is present and differs from the native walk is an error.
    auto quick = detail::FastExport(*s, v);
    if (quick) ++fast;
    // The last two elements are the 700-key object and the 3000-number array. Being declined is
    // not allowed for them, because they are there to show that the fast path copes with values
    // larger than its own lists.
    if (i + 2 >= list->Length()) {
      EXPECT_TRUE(quick) << "the large value " << i;
    }
    // For a declined value the native result is compared with itself and passes. The check on
    // scope.Export further down is the one that still says something about such a value.
    const json::Value& seen = quick ? *quick : general;
    EXPECT_TRUE(Same(seen, general))
        << i << ": fast " << json::PrintValue(seen) << "\n general " << json::PrintValue(general);
    // And what callers get.
    EXPECT_TRUE(Same(scope.Export(detail::ScopeState::Out(v)), general)) << i;
  }
  // Without a floor on the count, a fast path that declined everything would pass the loop apart
  // from its last two elements. More than 200 of 407 means about half of the shapes have to go
  // through it.
  EXPECT_GT(fast, 200);  // the encoder, not the fallback, read most of them
}

// Reading a result can run script code: a getter calls the native inner, which exports another
// value while the outer export is still under way. The test shows that such a nested read disturbs
// neither level.
TEST(FastPaths, AGetterThatReadsAResultItselfReadsTheSame) {
  auto vm = NewVm();
  Scope scope(*vm, logger::Context());
  std::vector<std::string> inner;
  // SetGlobal returns an error object that is false when all went well, hence ASSERT_FALSE. The
  // native prints its argument only after exporting it, so the deepest read is recorded first: the
  // boxed 7 from getter h, then the array that holds h.
  ASSERT_FALSE(scope.SetGlobal("inner", scope.Function("inner", [&](Scope& s, auto args) {
    inner.push_back(json::PrintValue(s.Export(args[0])));
    return Value();
  })));
  // Values left to the native walk on both levels, and a getter on each level.
  auto v = scope.Run("nested.js", R"([new Date(0), new Number(2),
    {get g() { inner([new Date(5), {get h() { inner(new Number(7)); return 'h'; }}]); return 'g'; }},
    new Date(1)])");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  auto* s = detail::ScopeStateOf(scope);
  // Building the array runs no getter, so inner is still empty here and the native walk causes the
  // first entries.
  const json::Value general = detail::Export(s->isolate(), s->context, detail::ScopeState::In(*v));
  const std::vector<std::string> inner_general = inner;
  // The second read appends to the same vector. Without clearing it, the comparison below would
  // see the entries of both reads.
  inner.clear();
  EXPECT_TRUE(Same(scope.Export(*v), general)) << json::PrintValue(general);
  // Comparing the whole vectors checks the number and the order of the nested reads as well as
  // their values.
  EXPECT_EQ(inner, inner_general);
}

TEST(FastPaths, ProxiesReadAsTheScriptSeesThem) {
  auto vm = NewVm();
  Scope scope(*vm, logger::Context());
  auto v = scope.Run("proxy.js", R"([
    new Proxy([1, 2], {}),
    new Proxy({a: 1}, {get: (t, k) => k === 'a' ? 'trapped' : t[k]}),
    new Proxy(new Proxy(['in'], {}), {}),
  ])");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // PrintValue separates array elements with spaces and writes objects as map[key:value]. The get
  // trap has to be honoured, so a reads as trapped and not as the target's 1, and a proxy around a
  // proxy of an array still reads as an array.
  EXPECT_EQ(json::PrintValue(scope.Export(*v)), "[[1 2] map[a:trapped] [in]]");
}

// Runs h(topic, payload as a Buffer) both ways and returns what each saw.
std::pair<std::string, std::string> BothWays(Vm& vm, std::span<const std::uint8_t> bytes) {
  // The handler runs twice on one VM, first through CallWithBuffer and then through BytesToBuffer
  // and Call. The two texts can be compared only if h gives the same answer when it is called
  // again with the same bytes.
  Scope scope(vm, logger::Context());
  Value h = scope.Global("h");
  const Value args[] = {scope.String("t/1")};
  json::Value exported;
  // The outer optional is empty when the fast path declines the call, and the text then becomes
  // the word general. Otherwise it holds the call's result or error, and exported receives the
  // result already read into JSON.
  auto fast = CallWithBuffer(scope, h, args, bytes, &exported);
  std::string quick =
      fast ? (fast->ok() ? json::PrintValue(exported) : "error: " + fast->error().Text())
           : "general";
  // The result read in the same entry is the one read afterwards.
  if (fast && fast->ok()) {
    EXPECT_EQ(quick, json::PrintValue(scope.Export(**fast)));
  }
  // The ordinary route: make the Buffer first, then pass it as the second argument, where
  // CallWithBuffer places the payload by itself.
  auto buf = BytesToBuffer(scope, bytes);
  auto slow = scope.Call(h, {args[0], *buf});
  return {quick,
          slow.ok() ? json::PrintValue(scope.Export(*slow)) : "error: " + slow.error().Text()};
}

// The handler reports the raw bytes next to the decoded text. Malformed bytes decode to
// replacement characters, so two different payloads could give the same text, but not the same
// Array.from or hex.
constexpr const char* kSeeBuffer = R"(
function h(topic, b) {
  return [topic, arguments.length, b.length, Array.from(b), b.toString(), b.toString('utf8'),
          b.toString('hex'), b instanceof Buffer, Buffer.isBuffer(b),
          Object.getPrototypeOf(b) === Buffer.prototype, b.readUInt8 ? 'methods' : 'none'];
})";

TEST(FastPaths, PayloadBuffersAreTheLibrarysOwn) {
  auto vm = NewVm();
  {
    Scope scope(*vm, logger::Context());
    ASSERT_TRUE(scope.Run("h.js", kSeeBuffer).ok());
  }
  // A fixed seed makes the generated payloads the same on every run, so a failure can be repeated.
  std::mt19937 gen(7);
  // The fixed payloads cover the empty message, a zero byte, valid characters of three and four
  // bytes, and bytes that are not UTF-8: an overlong form, a surrogate, a code point past
  // U+10FFFF, a cut-off character and a byte that UTF-8 does not use.
  std::vector<std::vector<std::uint8_t>> payloads = {{},
                                                     {0},
                                                     {'h', 'i'},
                                                     {0xE4, 0xB8, 0xAD},
                                                     {0xF0, 0x9F, 0x98, 0x80},
                                                     {0xC0, 0x80},
                                                     {0xED, 0xA0, 0x80},
                                                     {0xF4, 0x90, 0x80, 0x80},
                                                     {0xE4, 0xB8},
                                                     {0xFF}};
  // Lengths run from 0 to 199. Every third payload has arbitrary bytes; the others stay between
  // 0x20 and 0x7E, which is printable ASCII.
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> p(gen() % 200);
    // Mostly text, some of it not UTF-8 at all.
    for (auto& b : p) b = static_cast<std::uint8_t>(i % 3 == 0 ? gen() : 0x20 + gen() % 0x5F);
    payloads.push_back(std::move(p));
  }
  for (const auto& p : payloads) {
    auto [quick, general] = BothWays(*vm, p);
    EXPECT_EQ(quick, general);
    // A payload the fast path declined would come back as the word general. None may be declined,
    // whether or not its bytes are valid text.
    EXPECT_NE(quick, "general");
  }
  // No argument but not a Uint8Array receiver, and arguments: the library's own toString.
  Scope scope(*vm, logger::Context());
  // Hex of the range 0 to 1 of 'ab' covers only 'a', giving 61. The é is two bytes in UTF-8, and
  // latin1 turns each into a character of its own, giving Ã©. The empty buffer gives the blank
  // before the closing bracket.
  auto r = scope.Run("to.js",
                     "[Buffer.prototype.toString.call(Buffer.from('ab'), 'hex', 0, 1),"
                     " Buffer.from('é').toString('latin1'), Buffer.alloc(0).toString()]");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(json::PrintValue(scope.Export(*r)), "[61 Ã© ]");
}

// Whatever a script does to the globals the payload is made with, its handler gets the
// library's Buffer of the message bytes, the same both ways, message after message.
TEST(FastPaths, AScriptThatReplacesTheLibraryStillGetsItsBuffer) {
  const char* replacements[] = {
      "Buffer.from = function (a) { return 'mine:' + a.length; }",
      "var Original = Buffer; Buffer = function () {}; Buffer.from = (a) => 'own ' + a.length;",
      "Buffer = undefined",
      "Uint8Array = function () {}",
      "Object.setPrototypeOf = function (o) { o.marked = true; return o; }",
      "Object = {setPrototypeOf: function (o) { return o; }}",
  };
  const std::uint8_t bytes[] = {'o', 'k'};
  // Each replacement gets a new VM, because it spoils the globals for whatever runs after it.
  for (const char* source : replacements) {
    auto vm = NewVm();
    {
      Scope scope(*vm, logger::Context());
      // Lib keeps the library's Buffer under another name before the next script replaces the
      // global, so that h can still test its argument against the real one.
      ASSERT_TRUE(scope
                      .Run("h.js",
                           "var Lib = Buffer;"
                           "function h(t, b) { return [t, b.toString(), b.toString('hex'),"
                           " b instanceof Lib, b.marked === undefined]; }")
                      .ok());
      ASSERT_TRUE(scope.Run("replace.js", source).ok()) << source;
    }
    // The second message shows that the first call left nothing behind that changes the outcome.
    for (int message = 0; message < 2; ++message) {
      auto [quick, general] = BothWays(*vm, bytes);
      // The bytes of 'ok' are 6f and 6b. The last true means that the script's own
      // Object.setPrototypeOf, which would leave a mark on the object, was not used on the
      // payload.
      EXPECT_EQ(quick, "[t/1 ok 6f6b true true]") << source;
      EXPECT_EQ(general, quick) << source;
    }
  }
}

TEST(FastPaths, Utf8Validation) {
  // The refused cases are overlong forms (C0 80, C1 BF, E0 80 80), a surrogate (ED A0 80), values
  // past U+10FFFF (F4 90 and F5), a cut-off character and a stray continuation byte after eight
  // ASCII ones. U+FFFF and U+10FFFF, the last code point, are accepted.
  const std::pair<std::string, bool> cases[] = {{"", true},
                                                {"plain ascii text", true},
                                                {"\xE4\xB8\xAD\xE6\x96\x87", true},
                                                {"\xF0\x9F\x98\x80", true},
                                                {"\xC0\x80", false},
                                                {"\xC1\xBF", false},
                                                {"\xE0\x80\x80", false},
                                                {"\xED\xA0\x80", false},
                                                {"\xF4\x90\x80\x80", false},
                                                {"\xF5\x80\x80\x80", false},
                                                {"\xE4\xB8", false},
                                                {"abcdefgh\x80", false},
                                                {"\xEF\xBF\xBF", true},
                                                {"\xF4\x8F\xBF\xBF", true}};
  for (const auto& [text, valid] : cases) {
    // The length is passed along with the pointer, so a character cut off at the end has to be
    // noticed from the size alone.
    EXPECT_EQ(detail::ValidUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              valid)
        << text;
  }
}

}  // namespace
}  // namespace jslib
