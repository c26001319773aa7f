/*
 * Runs small scripts in engine VMs and compares their values, error texts and side effects with
 * fixed expectations, or with what Node.js gives for the same scripts. Many checks go through
 * Eval, which opens a Scope, runs one expression and returns JSON text; tests that pass host
 * values or natives open a Scope themselves. A VM keeps its globals between runs, so the order of
 * calls within a test matters. The module folder and the logger are set without naming a VM, so
 * tests that change them put them back at the end. The last tests keep one VM busy on a thread
 * while others wait for their turn.
 */
#include "jslib/vm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "errors/response_error.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "fmt/format.h"
#include "jslib/crc.h"
#include "jslib/log/log.h"
#include "json/json.h"
#include "logger/logger.h"

namespace jslib {
namespace {

using namespace std::chrono_literals;

// The default here is a shared engine instance, so two VMs of one test may sit on the same
// instance and still have to keep their globals apart.
std::unique_ptr<Vm> NewVm(Isolation isolation = Isolation::kShared) {
  auto vm = GetVm(isolation);
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(vm).value() : nullptr;
}

// Runs `source` and gives its value as JSON text, or the error text prefixed with "error: ".
std::string Eval(Vm& vm, const std::string& source,
                 const logger::Context& ctx = logger::Context()) {
  Scope scope(vm, ctx);
  // The source has to be an expression, since it follows a return; a var inside it would be local
  // to the wrapper function. The text in front of it is 35 characters long, so the source starts
  // at column 36, which explains the columns in the expected error texts. A source that gives
  // undefined comes back as the plain word undefined.
  auto r = scope.Run("test.js", "JSON.stringify((function(){ return " + source + "; })())");
  if (!r.ok()) return "error: " + r.error().Text();
  return scope.ToText(*r);
}

TEST(Vm, EveryLibraryWorks) {
  auto vm = NewVm();
  // The expected texts are JSON, so strings carry their quotes and numbers do not. For example,
  // readUInt16BE(1) reads the bytes 2 and 3, and 2 * 256 + 3 is 515. The AES case goes there and
  // back instead of comparing ciphertext, because encryption with a passphrase uses a random salt.
  const std::pair<const char*, const char*> cases[] = {
      {"bcd.encode(1234).toString('hex')", R"("1234")"},
      {"bcd.encode(7, 3).toString('hex')", R"("000007")"},
      {"bcd.decode(Buffer.from([0x12, 0x34, 0x56]))", "123456"},
      {"Buffer.from('aGk=', 'base64').toString()", R"("hi")"},
      {"Buffer.from([1, 2, 3]).readUInt16BE(1)", "515"},
      {"_.chunk([1, 2, 3], 2)", "[[1,2],[3]]"},
      {"lodash.sum([1, 2, 3])", "6"},
      {"CryptoJS.MD5('a').toString()", R"("0cc175b9c0f1b6a831c399e269772661")"},
      {"cryptoJs.HmacSHA256('m', 'k').toString().length", "64"},
      {"moment.utc(0).add(1, 'day').format('YYYY-MM-DD')", R"("1970-01-02")"},
      {"xmlJs.js2xml({a: {_text: 'x'}}, {compact: true})", R"("<a>x</a>")"},
      {"xmlJs.xml2js('<a>1</a>', {compact: true}).a._text", R"("1")"},
      {"formulajs.SUM(1, 2, 3)", "6"},
      {"formulajsformulajs.ROUND(2.345, 2)", "2.35"},
      {"iconv.encode('中文', 'gbk').toString('hex')", R"("d6d0cec4")"},
      {"iconvLite.decode(Buffer.from([0xd6, 0xd0]), 'gbk')", R"("中")"},
      {"crc.checksumModbus(Buffer.from('123456789'))", "19255"},
      // Random-based functions get their bytes from the host.
      {"CryptoJS.AES.decrypt(CryptoJS.AES.encrypt('secret', 'pass').toString(), 'pass')"
       ".toString(CryptoJS.enc.Utf8)",
       R"("secret")"},
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(Eval(*vm, source), want) << source;
}

TEST(Vm, AliasesAndNatives) {
  auto vm = NewVm();
  // Aliases are compared with ===, so both names have to hold the very same object and not two
  // copies of a library. The one undefined in the list belongs to logger.info: the method exists
  // only with a capital letter.
  EXPECT_EQ(Eval(*vm,
                 "[_ === lodash, CryptoJS === cryptoJs, formulajs === formulajsformulajs,"
                 " iconv === iconvLite, typeof Buffer.from, typeof Buffer.isBuffer,"
                 " Buffer.isBuffer(Buffer.alloc(1)), typeof apilib.SleepMill, typeof logger.Info,"
                 " typeof logger.info, typeof crc.checksum64, typeof require, typeof console.log]"),
            R"([true,true,true,true,"function","function",true,"function","function",)"
            R"("undefined","function","function","function"])");
}

// Five libraries run on the first read of their global; a script may also assign it first.
TEST(Vm, LibrariesThatLoadOnFirstUse) {
  auto vm = NewVm();
  // The in operator and Object.keys look at names without reading values, so the libraries have to
  // be listed even before they are loaded.
  EXPECT_EQ(Eval(*vm,
                 "['moment' in globalThis, 'iconv' in globalThis, Object.keys(globalThis)"
                 ".includes('xmlJs')]"),
            "[true,true,true]");
  // Assigning moment before its first read has to stick, and loading xmlJs and iconv afterwards
  // must not bring the library back over the 5.
  EXPECT_EQ(Eval(*vm, "(moment = 5, [moment, typeof xmlJs, iconv === iconvLite])"),
            R"([5,"object",true])");
  {
    Scope scope(*vm, logger::Context());
    // The declaration needs a top-level script of its own. Through Eval the var would belong to
    // the wrapper function and would not touch the global.
    ASSERT_TRUE(scope.Run("declare.js", "var formulajs = 'mine';").ok());
  }
  // Only the declared name is taken over; the alias still loads the library.
  EXPECT_EQ(Eval(*vm, "[formulajs, typeof formulajsformulajs.SUM]"), R"(["mine","function"])");
}

TEST(Vm, StateLivesWithItsVm) {
  auto vm = NewVm();
  EXPECT_EQ(Eval(*vm, "(_state.count = 1, _state.b = 'x', _state.a = [1], Object.keys(_state))"),
            R"(["count","b","a"])");
  // The count goes from 1 to 2 across two separate runs, which shows that _state belongs to the VM
  // and not to a single run.
  EXPECT_EQ(Eval(*vm, "(_state.count += 1, delete _state.b, [_state.count, 'b' in _state])"),
            "[2,false]");
  // The script makes JSON text and Eval turns that text into JSON once more, hence the escaped
  // quotes. The key b was deleted above, and the other two keep their order.
  EXPECT_EQ(Eval(*vm, "JSON.stringify(_state)"), R"("{\"count\":2,\"a\":[1]}")");
  // A second VM starts with an empty _state, even if it was placed on the same shared instance.
  auto other = NewVm();
  EXPECT_EQ(Eval(*other, "Object.keys(_state)"), "[]");
}

TEST(Vm, ScriptErrorsAndDeadlines) {
  auto vm = NewVm();
  // Column 29 is where the wrapper's return statement begins, not where the source does: the
  // engine reports this error at the statement.
  EXPECT_EQ(Eval(*vm, "nothing.here"),
            "error: ReferenceError: nothing is not defined at test.js:1:29");
  auto ctx = logger::Context().WithTimeout(200ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval(*vm, "(function(){ for (;;) {} })()", ctx),
            "error: 脚本执行被中断: context deadline exceeded");
  // The limit is far above the 200 ms deadline so that a slow machine does not fail the test, yet
  // it still catches a loop that is not cut.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The VM is usable afterwards, and a try/catch cannot swallow the interruption.
  EXPECT_EQ(Eval(*vm, "1 + 1"), "2");
  EXPECT_EQ(Eval(*vm, "(function(){ try { for (;;) {} } catch (e) { return 'caught'; } })()",
                 logger::Context().WithTimeout(100ms)),
            "error: 脚本执行被中断: context deadline exceeded");
  EXPECT_EQ(Eval(*vm, "'after'"), R"("after")");
}

TEST(Vm, GetVmCallback) {
  // The callback's error becomes the result of GetVmCallback, and the caller gets no VM.
  auto failed = GetVmCallback([](Vm&) { return errors::New("callback refused"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "callback refused");
  // The callback's return value is an error object, so passing on what SetGlobal returns reports
  // success when that object is empty. What it sets is there for later runs, next to the usual
  // libraries.
  auto vm = GetVmCallback([](Vm& v) {
    Scope scope(v, logger::Context());
    return scope.SetGlobal("answer", scope.Number(42));
  });
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(Eval(**vm, "[answer, typeof crc.checksum16]"), R"([42,"function"])");
  EXPECT_EQ(HandlerError().Text(), "脚本函数handler未找到");
  EXPECT_EQ(HandlerError().As<errors::ResponseError>()->Code, 100040004);
}

// One script value and what BufferToBytes makes of it. With code 0 the text holds the expected
// bytes in hex; with another code it holds the expected error message.
struct BufferCase {
  const char* source;
  std::int64_t code;  // 0: success
  std::string bytes_or_text;
};

TEST(Vm, BufferToBytes) {
  auto vm = NewVm();
  // The slice case matters because a slice shares the memory of its parent: of the bytes 1 to 5
  // only 02 and 03 may come back. An empty Buffer is an error, not an empty result, and a plain
  // Uint8Array is refused with offset -1.
  const BufferCase cases[] = {
      {"Buffer.from([1, 2, 3])", 0, "010203"},
      {"Buffer.from([1, 2, 3, 4, 5]).slice(1, 3)", 0, "0203"},
      {"Buffer.alloc(0)", 100040010, "offset 0 或 length 0 超出 buffer 大小"},
      {"new Uint8Array([1, 2, 3])", 100040010, "offset -1 或 length 3 超出 buffer 大小"},
      {"'text'", 100040007, "参数格式非Object"},
      {"[1, 2]", 100040008, "未找到buffer"},
      {"({buffer: 1})", 100040009, "参数格式非arrayBuffer"},
  };
  for (const auto& c : cases) {
    Scope scope(*vm, logger::Context());
    auto v = scope.Run("case.js", c.source);
    ASSERT_TRUE(v.ok()) << c.source;
    auto bytes = BufferToBytes(scope, *v);
    // Success is settled first; the continue below keeps these cases away from the error checks
    // that follow.
    if (c.code == 0) {
      ASSERT_TRUE(bytes.ok()) << c.source << ": " << bytes.error().Text();
      std::string hex;
      for (auto b : *bytes) hex += fmt::format("{:02x}", b);
      EXPECT_EQ(hex, c.bytes_or_text) << c.source;
      continue;
    }
    ASSERT_FALSE(bytes.ok()) << c.source;
    EXPECT_EQ(bytes.error().Text(), c.bytes_or_text) << c.source;
    const auto* re = bytes.error().As<errors::ResponseError>();
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Code, c.code) << c.source;
    EXPECT_EQ(re->StatusCode, 400);
    // The out-of-range error also carries a data object, which the caller can use to see the
    // offset that was refused.
    if (c.code == 100040010) {
      EXPECT_TRUE(re->Data.is_object());
      EXPECT_NE(re->Data.as_object().Find("offset"), nullptr);
    }
  }
  Scope scope(*vm, logger::Context());
  // The first flag is for IsValid, the second for IsBuffer. IsBuffer accepts {buffer: 1}, which
  // BufferToBytes refuses above with 100040009, so a true from it does not promise readable bytes.
  // Zero and strings count as valid, while null and NaN do not.
  const std::pair<const char*, std::pair<bool, bool>> shapes[] = {
      {"({buffer: 1})", {true, true}}, {"null", {false, false}},
      {"NaN", {false, false}},         {"0", {true, false}},
      {"'x'", {true, false}},
  };
  for (const auto& [source, want] : shapes) {
    auto v = scope.Run("shape.js", source);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(IsValid(scope, *v), want.first) << source;
    EXPECT_EQ(IsBuffer(scope, *v), want.second) << source;
  }
  // A Value that was never given anything is answered with false, so callers may ask before they
  // have a result.
  EXPECT_FALSE(IsValid(scope, Value()));
}

TEST(Vm, BytesToBuffer) {
  auto vm = NewVm();
  {
    Scope scope(*vm, logger::Context());
    const std::uint8_t bytes[] = {0x01, 0xFF, 0x10};
    auto buf = BytesToBuffer(scope, bytes);
    ASSERT_TRUE(buf.ok()) << buf.error().Text();
    // Storing the Buffer in a global keeps it reachable once the scope that made it has ended.
    ASSERT_FALSE(scope.SetGlobal("b", *buf));
    auto back = BufferToBytes(scope, *buf);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()),
              std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  }
  // The host array went away with the block above, and the script still has to see its bytes.
  EXPECT_EQ(Eval(*vm, "[Buffer.isBuffer(b), b.toString('hex')]"), R"([true,"01ff10"])");
  // A script that breaks its own Buffer still gets the library's Buffer of the bytes.
  for (const char* source : {"globalThis.Buffer = undefined", "globalThis.Buffer = {}",
                             "globalThis.Buffer = {from: 1}"}) {
    auto fresh = NewVm();
    Scope scope(*fresh, logger::Context());
    // Lib saves the library's Buffer before the script overwrites the global, so isBuffer can
    // still be asked afterwards.
    ASSERT_TRUE(scope.Run("break.js", "var Lib = Buffer; " + std::string(source)).ok());
    const std::uint8_t two[] = {0x01, 0xff};
    auto buf = BytesToBuffer(scope, two);
    ASSERT_TRUE(buf.ok()) << source << ": " << buf.error().Text();
    ASSERT_FALSE(scope.SetGlobal("b", *buf));
    auto r = scope.Run("see.js", "[Lib.isBuffer(b), b.toString('hex')]");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::PrintValue(scope.Export(*r)), "[true 01ff]") << source;
  }
}

TEST(Vm, CrcVectorsAndArgumentErrors) {
  auto vm = NewVm();
  // checksum16 with 0xA001 has to agree with checksumModbus. 3988292384 is 0xEDB88320 written in
  // decimal, and the same digits passed as a string are converted. As a double, 0x7FFFFFFFFFFFFFFF
  // becomes 2 ** 63, so it and 2 ** 64 both lie past the signed 64-bit range and have to end as
  // one polynomial.
  const std::pair<const char*, const char*> cases[] = {
      {"crc.checksumModbus(Buffer.from('123456789'))", "19255"},
      {"crc.checksumModbus(Buffer.alloc(0))", "65535"},
      {"crc.checksum16(Buffer.from('123456789'), 0xA001)", "19255"},
      {"crc.checksum32(Buffer.from('123456789'), 3988292384).toString(16)", R"("cbf43926")"},
      {"crc.checksum32(Buffer.from('123456789'), 0x82F63B78).toString(16)", R"("e3069283")"},
      {"crc.checksum32(Buffer.alloc(0), 3988292384)", "0"},
      {"crc.checksum64(Buffer.from('123456789'), -2882303761517117440) === 0xB90956C775A41000",
       "true"},
      {"crc.checksum64(Buffer.from('1'), 2 ** 64) === crc.checksum64(Buffer.from('1'),"
       " 0x7FFFFFFFFFFFFFFF)",
       "true"},
      {"crc.checksum32(Buffer.from('123456789'), '3988292384').toString(16)", R"("cbf43926")"},
      {"crc.checksum32(new Uint8Array([1]), 3988292384)", "0"},  // unreadable: no bytes
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(Eval(*vm, source), want) << source;

  EXPECT_EQ(Eval(*vm, "crc.checksum32('abc', 3988292384)"),
            "error: data 参数不是有效的 Buffer 对象, abc");
  EXPECT_EQ(Eval(*vm, "crc.checksum32(Buffer.from('a'))"), "error: 无效的二项式");
  // Both arguments are wrong here, and the error is about the polynomial: it is checked before the
  // data.
  EXPECT_EQ(Eval(*vm, "crc.checksum32('abc', null)"), "error: 无效的二项式");
  // The script's catch must not see the argument error. It ends the whole run, so the text is the
  // error and not 'caught'.
  EXPECT_EQ(Eval(*vm,
                 "(function(){ try { crc.checksumModbus(1) } catch (e) { return 'caught' }"
                 " })()"),
            "error: data 参数不是有效的 Buffer 对象, 1");
  // The VM still computes after the errors above; 32894 is 0x807E.
  EXPECT_EQ(Eval(*vm, "crc.checksumModbus(Buffer.from([1]))"), "32894");
}

TEST(Crc, TablesAndCache) {
  // An entry is its index put through eight steps: shift right and, if the bit shifted out was 1,
  // XOR with 0xA001. Index 1 goes A001, F001, D801, CC01, C601, C301, C181, C0C1. The entry for 3
  // is the XOR of those for 1 and 2: C0C1 with C181 gives 0140.
  const auto& t = CrcModbus::Table();
  EXPECT_EQ(t[0], 0x0000);
  EXPECT_EQ(t[1], 0xC0C1);
  EXPECT_EQ(t[2], 0xC181);
  EXPECT_EQ(t[3], 0x0140);
  CrcTables<std::uint32_t> tables;
  // Addresses are compared, not contents: a second request for a polynomial has to return the same
  // table. The last check repeats this after another table was added, because a caller may still
  // hold a reference to the first.
  const auto* first = &tables.computeIfAbsent(0xEDB88320);
  EXPECT_EQ(first, &tables.computeIfAbsent(0xEDB88320));  // built once
  EXPECT_NE(first, &tables.computeIfAbsent(0x82F63B78));
  EXPECT_EQ(first, &tables.computeIfAbsent(0xEDB88320));  // kept when the map grows
}

TEST(Vm, LoggerWritesTheValues) {
  fixtures::TempDir dir;
  logger::Config c;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = dir.File("log");
  // The logger is set up before the VM is made, and the defaults are put back at the end so that
  // later tests do not write into the deleted folder.
  logger::InitLogger(c);
  auto vm = NewVm();
  EXPECT_EQ(Eval(*vm, "logger.Info('a', 1)"), "undefined");
  // Objects are printed with sorted keys, so a comes before b although the script wrote b first,
  // and null becomes <nil>.
  EXPECT_EQ(Eval(*vm, "logger.Warn({b: [1, 'x'], a: true}, null, 1.5)"), "undefined");
  // Column 43 is the name info: the source starts at 36 and 'logger.' takes seven characters.
  EXPECT_EQ(Eval(*vm, "logger.info('a')"),
            "error: TypeError: logger.info is not a function at test.js:1:43");
  // The format uses up 'x' and 5, and the leftover object is appended as JSON. Its quotes are
  // escaped in the file because the log line is itself JSON.
  EXPECT_EQ(Eval(*vm, "console.warn('%s=%d', 'x', 5, {k: 1})"), "undefined");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval(*vm, "apilib.SleepMill(50)"), "undefined");
  // Only a lower bound is checked, since a busy machine may wake the script later than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  const std::string log = dir.Read("log");
  EXPECT_NE(log.find(R"("msg":"a 1")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(x=5 {\"k\":1})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"map[a:true b:[1 x]] <nil> 1.5")"), std::string::npos) << log;
  logger::InitLogger(logger::Config{});
}

// Natives a binding installs, and a logger bound to one VM whose lines go to a sink.
TEST(Vm, NativeFunctionsAndBoundLogger) {
  // Keeps each line with its level in front, so one comparison covers the text, the level and the
  // order.
  struct Collect : log::Sink {
    std::vector<std::string> lines;
    void Write(std::string_view level, std::string_view line) override {
      lines.push_back(std::string(level) + " " + std::string(line));
    }
  };
  // The sink is held through a shared pointer by the test and handed to the logger, so the test
  // can read the lines while the VM is still in use.
  auto sink = std::make_shared<Collect>();
  auto vm = GetVm();
  ASSERT_TRUE(vm.ok());
  ASSERT_FALSE(SetLogger(**vm, log::NewLogger({log::SetKey("t1"), log::SetSink(sink)})));
  Scope scope(**vm, logger::Context());
  int calls = 0;
  Value obj = scope.Object();
  // The native captures calls by reference, so the counter has to stay alive for as long as the
  // script may call add. Set returns an error that is false on success.
  ASSERT_FALSE(
      scope.Set(obj, "add", scope.Function("add", [&](Scope& s, std::span<const Value> args) {
        ++calls;
        return s.Number(s.Export(args[0]).number() + s.Export(args[1]).number());
      })));
  // Returning an error object is not throwing it: the script receives it as an ordinary value and
  // can read its message.
  ASSERT_FALSE(scope.Set(obj, "fail", scope.Function("fail", [](Scope& s, std::span<const Value>) {
    return s.ErrorObject("nope");
  })));
  ASSERT_FALSE(scope.SetGlobal("native", obj));
  auto r = scope.Run("t.js", R"(
    logger.Info("sum", native.add(2, 3));
    var e = native.fail();
    [e instanceof Error, e.message, typeof native.add, Object.keys(native).join()])");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The keys come out in the order they were set, add before fail.
  EXPECT_EQ(json::PrintValue(scope.Export(*r)), "[true nope function add,fail]");
  EXPECT_EQ(calls, 1);
  // The logger wrote one line, and add(2, 3) had already become 5 when it did.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"info sum 5"}));
  // From here the console and the bound logger write to the same sink; the level in front tells
  // them apart.
  SetConsoleSink(**vm, sink);
  ASSERT_TRUE(scope.Run("c.js", "console.log('a', 1); console.error('b')").ok());
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"info sum 5", "log a 1", "error b"}));
  // Kept values outlive the scope that made them.
  size_t kept = scope.Keep(scope.String("kept"));
  // Keep returns an index, not a value. Another scope on the same VM uses that index to get the
  // string back.
  Scope later(**vm, logger::Context());
  EXPECT_EQ(later.ToText(later.Kept(kept)), "kept");
  // An object made by the host counts as plain. Buffer is a function and does not.
  EXPECT_TRUE(later.IsPlainObject(later.Global("native")));
  EXPECT_FALSE(later.IsPlainObject(later.Global("Buffer")));
}

TEST(Vm, RequireModules) {
  fixtures::TempDir dir;
  dir.Write("scripts/lib/util.js", "exports.twice = (x) => x * 2; exports.me = __filename;");
  dir.Write("scripts/lib/index.js",
            "module.exports = { util: require('./util'), n: require('./n.json') };");
  dir.Write("scripts/lib/n.json", R"({"n": 7})");
  dir.Write("scripts/node_modules/pkg/package.json", R"({"name": "pkg", "main": "main.js"})");
  dir.Write("scripts/node_modules/pkg/main.js", "module.exports = 'from pkg';");
  // SetModuleRoot returns the folder now in force, which is how the test knows that it was
  // accepted.
  ASSERT_EQ(SetModuleRoot(dir.path() + "/scripts"), dir.path() + "/scripts");
  auto vm = NewVm();
  // './lib' is a folder, so its index.js is loaded. From there util.twice(21) is 42, and n is the
  // parsed JSON file, whose own n is 7. The third entry checks that a module reached by two paths
  // is loaded once and shared.
  EXPECT_EQ(Eval(*vm,
                 "[require('./lib').util.twice(21), require('./lib').n.n, "
                 "require('./lib/util') === require('./lib/index').util]"),
            "[42,7,true]");
  EXPECT_EQ(Eval(*vm, "require('./lib/util.js').me"), "\"" + dir.path() + "/scripts/lib/util.js\"");
  EXPECT_EQ(
      Eval(*vm, "[require('console') === console, require('util').format('%s=%d%%', 'x', 5)]"),
      R"([true,"x=5%"])");
  // Column 36 is the require call itself, the first character of the source.
  EXPECT_EQ(Eval(*vm, "require('./nowhere')"),
            "error: Error: Cannot find module './nowhere' at test.js:1:36");
  // Bare names are looked up in node_modules folders from the requiring module upwards.
  dir.Write("scripts/lib/uses_pkg.js", "module.exports = require('pkg');");
  // uses_pkg.js lies in scripts/lib, which has no node_modules, so the search goes one folder up
  // to scripts/node_modules. There the main entry of package.json leads to main.js.
  EXPECT_EQ(Eval(*vm, "require('./lib/uses_pkg')"), R"("from pkg")");
  SetModuleRoot("");
}

// Scripts are untrusted: nothing outside the module folder can be loaded, whatever the path or
// link, and never the configuration file even inside it.
TEST(Vm, RequireStaysInsideTheModuleFolder) {
  fixtures::TempDir dir;
  dir.Write("config.json", R"({"mq": {"password": "secret"}})");
  dir.Write("scripts/ok.js", "module.exports = 1;");
  dir.Write("scripts/config.json", R"({"password": "secret"})");
  dir.Write("node_modules/outside/index.js", "module.exports = 'outside';");
  dir.Write("scripts/lib/up.js", "module.exports = require('../../config.json');");
  // Both links have names inside the module folder but lead out of it, one to a file and one to
  // the folder above. Checking the text of the path alone would not notice them.
  std::filesystem::create_symlink(dir.path() + "/config.json", dir.path() + "/scripts/link.json");
  std::filesystem::create_symlink(dir.path(), dir.path() + "/scripts/parent");
  // The second argument lists files that stay refused even though they lie inside the module
  // folder.
  ASSERT_FALSE(
      SetModuleRoot(dir.path() + "/scripts", {dir.path() + "/scripts/config.json"}).empty());
  auto vm = NewVm();
  // One module that does load shows that the folder is in use; otherwise the refusals below could
  // come from a root that was not set.
  EXPECT_EQ(Eval(*vm, "require('./ok')"), "1");
  // The request, and the module the refusal names (a module's own require names its request).
  const std::pair<std::string, std::string> refused[] = {
      {"../config.json", "../config.json"},
      {"./../config.json", "./../config.json"},
      {dir.path() + "/config.json", dir.path() + "/config.json"},
      {"/etc/passwd", "/etc/passwd"},
      {"./link.json", "./link.json"},
      {"./parent/config.json", "./parent/config.json"},
      {"./config.json", "./config.json"},
      {"outside", "outside"},
      {"./lib/up", "../../config.json"},
  };
  for (const auto& [request, named] : refused) {
    SCOPED_TRACE(request);
    const std::string got = Eval(*vm, "require('" + request + "')");
    // A refusal looks like an ordinary missing module and names the request as it was written. For
    // './lib/up' that is the inner require, because up.js itself may be loaded.
    EXPECT_NE(got.find("Cannot find module '" + named + "'"), std::string::npos) << got;
    // No part of a refused file may show up in the message, not even through a parse error that
    // quotes it.
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
  // Without a module folder no file loads at all; the built-ins stay.
  EXPECT_TRUE(SetModuleRoot(dir.path() + "/missing").empty());
  // A new VM is made after the change, with no modules loaded from the earlier folder.
  auto bare = NewVm();
  EXPECT_NE(Eval(*bare, "require('./ok')").find("Cannot find module './ok'"), std::string::npos);
  EXPECT_EQ(Eval(*bare, "typeof require('util').format"), R"("function")");
  SetModuleRoot("");
}

// The same scripts in a VM and in Node.js with the same bundles give the same JSON.
TEST(Vm, SameResultsAsNodeWithTheSameBundles) {
  // Each script has to give the same text on every run. That is why the ciphers get a fixed key,
  // and AES a fixed iv as well: a passphrase would bring in a random salt.
  const std::vector<std::string> scripts = {
      "bcd.encode(20231015, 5).toString('hex')",
      "[bcd.decode(Buffer.from('0099', 'hex')), bcd.encode(5, Buffer.alloc(2)).toString('hex')]",
      "Buffer.from('héllo wörld').toString('base64')",
      "[...Buffer.from('0102ff', 'hex').swap16 ? Buffer.from('01020304', 'hex').swap16() : []]",
      "Buffer.from([0x41, 0x42, 0x43, 0x44]).readFloatBE(0)",
      "Buffer.concat([Buffer.from('a'), Buffer.from([0])]).toJSON()",
      "_.groupBy([1.3, 2.1, 2.4], Math.floor)",
      "_.merge({a: [{b: 2}]}, {a: [{c: 3}]})",
      "_.template('hi <%= name %>')({name: 'x'})",
      "_.orderBy([{a: 2, b: 'x'}, {a: 1, b: 'y'}], ['a'], ['desc'])",
      "CryptoJS.SHA256('abc').toString()",
      "CryptoJS.enc.Base64.stringify(CryptoJS.HmacSHA1('msg', 'key'))",
      "CryptoJS.AES.encrypt('text', CryptoJS.enc.Hex.parse('000102030405060708090a0b0c0d0e0f'),"
      " {iv: CryptoJS.enc.Hex.parse('0f0e0d0c0b0a09080706050403020100')}).toString()",
      "CryptoJS.DES.encrypt('text', CryptoJS.enc.Utf8.parse('12345678'),"
      " {mode: CryptoJS.mode.ECB}).ciphertext.toString()",
      "moment.utc('2023-10-15T08:30:00Z').add(3, 'months').format('YYYY-MM-DD HH:mm dddd')",
      "moment.utc(1697075971000).startOf('week').valueOf()",
      "moment.duration(90, 'minutes').asHours()",
      "xmlJs.xml2json('<r><a x=\"1\">t</a><b/></r>', {compact: true})",
      "xmlJs.js2xml({r: {a: [{_text: 1}, {_text: 2}]}}, {compact: true, spaces: 1})",
      "[formulajs.AVERAGE(1, 2, 4), formulajs.ROUNDUP(2.341, 2), formulajs.IF(true, 'y', 'n')]",
      "[formulajs.PMT(0.05 / 12, 60, 10000), formulajs.STDEVS([2, 4, 4, 4, 5, 5, 7, 9])]",
      "formulajs.DATE(2023, 10, 15).getTime()",
      "iconv.encode('温度传感器', 'gb2312').toString('hex')",
      "iconv.decode(Buffer.from('c4e3bac3', 'hex'), 'gbk')",
      "[iconv.encodingExists('big5'), iconv.encode('€', 'win1252').toString('hex')]",
  };
  fixtures::TempDir dir;
  // The scripts travel in a JSON file, so their quotes and brackets do not have to survive the
  // shell.
  dir.Write("scripts.json", nlohmann::json(scripts).dump());
  // Error output is merged into the normal output, so that a failure in Node.js shows up in the
  // assertion messages. It also means that a stray warning would break the parsing below.
  const std::string command = std::string("node ") + JSLIB_TEST_DIR + "/node_harness.js " +
                              JSLIB_BUNDLE_DIR + " " + dir.File("scripts.json") + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    // pclose gives the exit status of the command, and anything but 0 stops the test with the
    // collected output.
    ASSERT_EQ(pclose(pipe), 0) << output;
  }
  auto from_node = json::Parse(output);
  ASSERT_TRUE(from_node.ok()) << output;
  // The counts have to match before results are paired by index.
  ASSERT_EQ(from_node->as_array().size(), scripts.size());
  auto vm = NewVm();
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string ours = Eval(*vm, scripts[i]);
    // Both sides are compared as JSON text, so key order and number formatting count too.
    EXPECT_EQ(ours, from_node->as_array()[i].as_string()) << scripts[i];
    // A script that fails the same way on both sides would pass the comparison. Searching
    // backwards from position 0 matches only at the start, so this rejects any result that begins
    // with error.
    EXPECT_EQ(ours.rfind("error", 0), std::string::npos) << scripts[i];
  }
}

// VMs of their own engine instances run at the same time: each script waits, inside its
// engine, until the other has arrived; run one after the other, neither would meet the other.
TEST(Vm, OwnIsolatesRunInParallel) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::string> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto vm = NewVm(Isolation::kOwn);
      // The deadline is longer than the 10 s wait in meet, so a failed meeting comes back as false
      // instead of an interrupted run.
      Scope scope(*vm, logger::Context().WithTimeout(30s));
      // The wait happens without Unlocked, so the script keeps its engine meanwhile. If the two
      // engines could not run together, the first script would time out alone and return false.
      auto meet = scope.Function("meet", [&](Scope& s, std::span<const Value>) {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        return s.Boolean(cv.wait_for(lock, 10s, [&] { return inside >= 2; }));
      });
      std::ignore = scope.SetGlobal("meet", meet);
      auto r = scope.Run("meet.js", "String(meet())");
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // join below comes before the reading.
      results[static_cast<size_t>(i)] = r.ok() ? scope.ToText(*r) : r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, (std::vector<std::string>{"true", "true"}));
}

// VMs of shared instances: a sleeping script hands its instance over, a wait for a busy one
// ends at the caller's deadline, and a sleep ends at the run's own deadline.
class SharedInstances : public ::testing::Test {
 protected:
  // More VMs than there are shared instances, made in a row: the first shares its instance
  // with at least one of the others.
  void SetUp() override {
    for (int i = 0; i < 9; ++i) vms_.push_back(NewVm(Isolation::kShared));
  }
  // Runs `source` on the first VM on a thread of its own, returning once it has started.
  void Hold(const std::string& source, std::chrono::milliseconds limit) {
    // The source is captured by value because Hold returns while the thread is still running.
    holder_ = std::thread([this, source, limit] {
      Scope scope(*vms_[0], logger::Context().WithTimeout(limit));
      // Scripts passed to Hold call ready first. That shows the script has its instance, so the
      // others do not start too early.
      auto ready = scope.Function("ready", [this](Scope&, std::span<const Value>) {
        started_ = true;
        return Value();
      });
      std::ignore = scope.SetGlobal("ready", ready);
      // A native that waits outside the engine until released.
      auto wait = scope.Function("waitOutside", [this](Scope& s, std::span<const Value>) {
        // Unlocked gives the instance to others while the lambda runs and takes it back
        // afterwards, so the lambda must not touch the engine.
        s.Unlocked([this] {
          while (!release_) std::this_thread::yield();
        });
        return Value();
      });
      std::ignore = scope.SetGlobal("waitOutside", wait);
      auto r = scope.Run("hold.js", source);
      // The error text is a plain string written by the thread, so tests read it only after
      // joining. Only the flags are atomic, because they are read while the thread runs.
      held_error_ = r.ok() ? "" : r.error().Text();
      done_ = true;
    });
    ASSERT_TRUE(fixtures::Process::WaitFor([&] { return started_.load(); }, 10s));
  }
  // Runs a short script on every other VM, each allowed `limit` for its turn.
  std::vector<std::string> Others(std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    for (size_t i = 1; i < vms_.size(); ++i) {
      // Enter reports a turn that did not come in time as an error, and its text takes the place
      // of the result. One entry per VM comes back either way.
      auto scope = Scope::Enter(*vms_[i], logger::Context().WithTimeout(limit));
      if (!scope.ok()) {
        out.push_back(scope.error().Text());
        continue;
      }
      auto r = (*scope)->Run("other.js", "1 + 1");
      out.push_back(r.ok() ? (*scope)->ToText(*r) : r.error().Text());
    }
    return out;
  }
  void TearDown() override {
    // The release has to come before the join: a script still in waitOutside would otherwise keep
    // the join waiting. Tests that joined already leave nothing to join.
    release_ = true;
    if (holder_.joinable()) holder_.join();
  }

  // The first VM belongs to the thread started by Hold; the others are used by Others on the
  // test's own thread.
  std::vector<std::unique_ptr<Vm>> vms_;
  std::thread holder_;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> release_{false};
  std::string held_error_;
};

TEST_F(SharedInstances, ASleepingScriptGivesItsInstanceUp) {
  Hold("ready(); apilib.SleepMill(2000);", 20s);
  for (const auto& r : Others(2s)) EXPECT_EQ(r, "2");
  // If the sleep had kept the instance, a VM sharing it could have run only after the holder was
  // finished, and the flag would be set by now.
  EXPECT_FALSE(done_);  // all ran while the first one slept
  holder_.join();
  EXPECT_EQ(held_error_, "");
}

TEST_F(SharedInstances, ANativeWaitingOutsideTheEngineGivesItsInstanceUp) {
  Hold("ready(); waitOutside(); 'done'", 20s);
  for (const auto& r : Others(2s)) EXPECT_EQ(r, "2");
  // The holder cannot be finished before release_ is set, so this also shows that it was still
  // inside its native while the others ran.
  EXPECT_FALSE(done_);
  release_ = true;
  holder_.join();
  EXPECT_EQ(held_error_, "");
}

TEST_F(SharedInstances, WaitingForABusyInstanceEndsAtTheDeadline) {
  // The loop keeps its instance for 1.5 s, well beyond the 200 ms that each of the others will
  // wait.
  Hold("ready(); while (true) {}", 1500ms);
  int refused = 0;
  for (const auto& r : Others(200ms)) {
    // A result of 2 comes from a VM whose turn came in time, for instance because it sits on
    // another instance.
    if (r == "2") continue;
    ++refused;
    // The waiter is not the one to blame: it says so.
    EXPECT_EQ(r, "共享脚本引擎被其他设备表的脚本占用, 等待超时");
  }
  // SetUp makes enough VMs that at least one shares the first one's instance, so there has to be a
  // refusal.
  EXPECT_GE(refused, 1);
  holder_.join();
  // The script that held the instance ends at its own deadline and gets the interruption text, not
  // the one given to the waiters.
  EXPECT_EQ(held_error_, "脚本执行被中断: context deadline exceeded");
}

TEST_F(SharedInstances, ASleepEndsAtTheRunsDeadline) {
  const auto begin = std::chrono::steady_clock::now();
  // The script asks for 60 s but has only 300 ms. The empty catch must not let it go on to its
  // last expression, which would count as success.
  Hold("ready(); try { apilib.SleepMill(60000); } catch (e) {} 'not interrupted'", 300ms);
  holder_.join();
  EXPECT_EQ(held_error_, "脚本执行被中断: context deadline exceeded");
  // Half of the requested sleep is a generous limit, yet it still shows that the sleep was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  // Neither the VM nor SleepMill stays interrupted: a new run with no deadline sleeps and returns
  // as usual.
  EXPECT_EQ(Eval(*vms_[0], "apilib.SleepMill(1), 'usable'"), R"("usable")");
}

}  // namespace
}  // namespace jslib
