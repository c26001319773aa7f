/*
 * Runs a script's parse or command handler once for a debug request and returns what it gave
 * together with the lines it logged. Both requests go through one preparation step, which decodes
 * the body, builds a VM whose console and logger write to a collector, runs the script in it and
 * binds the one handler needed. The parse path then turns the records into JSON and checks them
 * against a fixed schema, rewriting the validator's errors as short located texts. The command
 * path looks the device up in the tables' clients and ends with the topic and data the script
 * made. The collector is shared by the VM's functions and the request, so its lines are read after
 * the handler has run.
 */
#include "internal/services/debug_proxy.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "internal/model/merge.h"
#include "internal/services/command_op.h"
#include "internal/services/message_props.h"
#include "json/json.h"
#include "logger/logger.h"
#include "strfmt/printf.h"

namespace internal::services {
namespace {

// What a parse handler may return: a list of records with a text id, an optional text cid, an
// optional whole-number time and values that are texts, numbers or booleans.
constexpr const char* kParseResultSchema = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "type": "array",
  "items": {
    "type": "object",
    "properties": {
      "id": {"type": "string"},
      "cid": {"type": "string"},
      "time": {"type": "integer"},
      "values": {
        "type": "object",
        "additionalProperties": {
          "oneOf": [{"type": "string"}, {"type": "number"}, {"type": "boolean"}]
        }
      }
    },
    "required": ["id", "values"],
    "additionalProperties": false
  }
})";

// The raw JSON is kept beside the compiled schema because Describe walks it to find which types a
// failing value could have had.
struct ParsedSchema {
  nlohmann::json doc;
  valijson::Schema schema;
};

// Parsed at the first call and shared by later ones; the language makes the initialisation of a
// local static safe between threads. The object is never deleted, so it stays usable while other
// statics are destroyed at exit. If parsing throws, the static stays unset and the next call tries
// again.
const ParsedSchema& Schema() {
  static const ParsedSchema* parsed = [] {
    auto* p = new ParsedSchema();
    p->doc = nlohmann::json::parse(kParseResultSchema);
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
    valijson::adapters::NlohmannJsonAdapter adapter(p->doc);
    parser.populateSchema(adapter, p->schema);
    return p;
  }();
  return *parsed;
}

// Gives the schema's type names, so that "given" reads in the same words as "Expected". Signed and
// unsigned numbers are both "integer": 3 gives "integer", 3.5 gives "number".
std::string TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    default:
      return "object";
  }
}

// A validator error located in the document and in the schema.
struct Located {
  std::string location;          // "(root)", "0", "0.values.a"
  const nlohmann::json* value;   // the offending value
  const nlohmann::json* schema;  // the schema it was checked against, if known
};

// Follows the error's path through the document and the schema in step. For
// `[{"id":"d","values":{"a":null}}]` and the path root, [0], [values], [a], the location becomes
// "0.values.a", the value is the null, and the schema goes from `items` to the `values` property
// to its `additionalProperties`, the one holding the oneOf.
Located Locate(const std::vector<std::string>& context, const nlohmann::json& doc,
               const nlohmann::json& schema) {
  Located at{"", &doc, &schema};
  for (size_t i = 1; i < context.size(); ++i) {  // [0] is "<root>"
    const std::string& step = context[i];
    // Steps may come in brackets: "[0]" gives "0" and "[values]" gives "values"; a step without
    // them is taken as it is.
    const std::string key =
        step.size() >= 2 && step.front() == '[' ? step.substr(1, step.size() - 2) : step;
    if (!at.location.empty()) at.location += '.';
    at.location += key;
    // Both start as null for each step. A step that cannot be followed therefore leaves null
    // pointers for the rest of the path, while the location text still grows to its full length;
    // users of the result must check both pointers.
    const nlohmann::json* next = nullptr;
    const nlohmann::json* sub = nullptr;
    if (at.value != nullptr && at.value->is_array()) {
      const size_t index = std::strtoul(key.c_str(), nullptr, 10);
      // The bounds check keeps an index past the end from being dereferenced; the value is then
      // null.
      if (index < at.value->size()) next = &(*at.value)[index];
      if (at.schema != nullptr && at.schema->contains("items")) sub = &(*at.schema)["items"];
    } else if (at.value != nullptr && at.value->is_object()) {
      if (auto it = at.value->find(key); it != at.value->end()) next = &*it;
      if (at.schema != nullptr) {
        auto props = at.schema->find("properties");
        if (props != at.schema->end() && props->contains(key)) {
          sub = &(*props)[key];
        } else if (auto extra = at.schema->find("additionalProperties");
                   extra != at.schema->end() && extra->is_object()) {
          // Only an object here describes the extra keys. Where `additionalProperties` is false,
          // as on a record, an unknown key has no schema and the pointer stays null.
          sub = &*extra;
        }
      }
    }
    at.value = next;
    at.schema = sub;
  }
  if (at.location.empty()) at.location = "(root)";
  return at;
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  // When `s` is shorter than the prefix, compare uses what there is and reports a difference, so
  // no length check is needed.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A path is a prefix of itself. Describe relies on this: the alternatives of a one-of fail at the
// same place as the one-of itself, not only below it.
bool IsPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The validator's errors as violation texts. The one-of rule reads as one violation, not as
// the failures of each alternative; errors that only say that a child failed are left out.
std::vector<std::string> Describe(const valijson::ValidationResults& results,
                                  const nlohmann::json& doc) {
  const nlohmann::json& schema = Schema().doc;
  // The places of all one-of failures are gathered in a pass of their own, so that dropping the
  // failures of their alternatives does not depend on the order in which the validator reports
  // them.
  std::vector<std::vector<std::string>> one_of;
  // Two texts stand for the same rule: no alternative matched, or more than one did. These and the
  // prefixes below are matched against the validator's own wording, so a change of that wording
  // would send the errors to the fallback at the end of the loop.
  auto is_one_of = [](const std::string& d) {
    return StartsWith(d, "Failed to validate against any child schemas allowed by oneOf") ||
           StartsWith(d, "Failed to validate against exactly one child schema");
  };
  for (const auto& e : results) {
    if (is_one_of(e.description)) one_of.push_back(e.context);
  }
  std::vector<std::string> out;
  for (const auto& e : results) {
    const std::string& d = e.description;
    const Located at = Locate(e.context, doc, schema);
    if (is_one_of(d)) {
      out.push_back(at.location + ": Must validate one and only one schema (oneOf)");
      // Which types would have done, in one line rather than one per alternative.
      std::vector<std::string> types;
      // `type` is collected only where it is a single text; alternatives without one are left out
      // of the line, and with none at all the line is not written.
      if (at.schema != nullptr && at.schema->contains("oneOf")) {
        for (const auto& alt : (*at.schema)["oneOf"]) {
          if (alt.contains("type") && alt["type"].is_string()) types.push_back(alt["type"]);
        }
      }
      if (!types.empty() && at.value != nullptr) {
        // Joins with commas and a last "or": string, number and boolean become "string, number or
        // boolean". A null at "0.values.a" then reads "0.values.a: Invalid type. Expected: string,
        // number or boolean, given: null".
        std::string expected = types[0];
        for (size_t i = 1; i < types.size(); ++i) {
          expected += i + 1 == types.size() ? " or " : ", ";
          expected += types[i];
        }
        out.push_back(strfmt::Sprintf("%s: Invalid type. Expected: %s, given: %s", at.location,
                                      expected, TypeName(*at.value)));
      }
      continue;
    }
    // Tested after the one-of branch, since a one-of's own path is in `one_of` too and it would
    // otherwise drop itself. For a null value this removes the type error of each of the three
    // alternatives.
    if (std::any_of(one_of.begin(), one_of.end(),
                    [&](const auto& c) { return IsPrefix(c, e.context); })) {
      continue;  // a failed alternative of a one-of
    }
    if (StartsWith(d, "Failed to validate item #") ||
        StartsWith(d, "Failed to validate against schema associated with property name") ||
        StartsWith(d, "Failed to validate against additional properties schema") ||
        StartsWith(d, "Failed to validate against child schema #")) {
      continue;
    }
    if (StartsWith(d, "Value type not permitted by 'type' constraint")) {
      std::string expected = "?";
      if (at.schema != nullptr && at.schema->contains("type")) {
        const auto& t = (*at.schema)["type"];
        // Draft 4 also allows a list of types; such a list is printed as JSON.
        expected = t.is_string() ? t.get<std::string>() : t.dump();
      }
      const std::string given = at.value != nullptr ? TypeName(*at.value) : "null";
      out.push_back(strfmt::Sprintf("%s: Invalid type. Expected: %s, given: %s", at.location,
                                    expected, given));
      continue;
    }
    if (StartsWith(d, "Missing required property '")) {
      // The name lies between the first and the last quote, so a quote inside the name does not
      // cut it short: "Missing required property 'id'" gives id.
      const size_t start = d.find('\'') + 1;
      const std::string name = d.substr(start, d.rfind('\'') - start);
      out.push_back(strfmt::Sprintf("%s: %s is required", at.location, name));
      continue;
    }
    if (StartsWith(d, "Object contains a property that could not be validated")) {
      // The name is searched from the end, as the last quoted text, so that quoted words earlier
      // in the message are not mistaken for it.
      const size_t end = d.rfind('\'');
      const size_t start = d.rfind('\'', end - 1) + 1;
      out.push_back(strfmt::Sprintf("%s: Additional property %s is not allowed", at.location,
                                    d.substr(start, end - start)));
      continue;
    }
    // An error of any other kind keeps the validator's own words, so nothing is dropped just
    // because its text is not known here.
    out.push_back(at.location + ": " + d);
  }
  return out;
}

std::vector<json::Value> Exported(jslib::Scope& scope, std::span<const jslib::Value> args) {
  std::vector<json::Value> values;
  values.reserve(args.size());
  for (auto a : args) values.push_back(scope.Export(a));
  return values;
}

using Method = void (utils::Log::*)(std::span<const json::Value>);

// Puts one script function per entry on `object`. Each function holds its own reference to `log`,
// so the collector lives as long as any of them, and a copy of the method pointer, since the list
// of entries ends with the call. The first failure ends the loop and may leave the object with
// part of its methods.
errors::Error Install(jslib::Scope& scope, jslib::Value object,
                      std::initializer_list<std::pair<const char*, Method>> methods,
                      const std::shared_ptr<utils::Log>& log) {
  for (const auto& entry : methods) {
    const Method method = entry.second;
    auto fn = scope.Function(entry.first,
                             [log, method](jslib::Scope& s, std::span<const jslib::Value> a) {
                               // The collector takes JSON values, so the script's arguments are
                               // converted first, in their order.
                               const auto values = Exported(s, a);
                               ((*log).*method)(values);
                               return jslib::Value();
                             });
    if (auto err = scope.Set(object, entry.first, fn)) return err;
  }
  return errors::Error();
}

// What both debug requests begin with: the request decoded, its script (the default one when
// empty) run in a debug VM whose lines go to `log`, and the one handler the request calls.
template <class Request>
errors::Result<std::unique_ptr<JSvm>> Prepare(const json::Bytes& body, Request& req,
                                              const std::shared_ptr<utils::Log>& log,
                                              JSvm::Handler handler, const char* name,
                                              const ScriptLimits& limits) {
  // A view into `body`, not a copy; `body` must outlive the decoding.
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (json::Unmarshal(text, req)) return errors::New("解析请求内容失败");
  // Written back into the request, so an empty script never reaches the VM.
  if (req.Script.empty()) req.Script = model::DefaultScript();
  auto vm = getDebugVM(log, req.Script, limits);
  if (!vm.ok()) return vm.error();
  auto js = JSvm::Bare(std::move(vm).value(), handler, name, limits);
  if (!js) return errors::Errorf("未找到数据处理函数 %s", name);
  return js;
}

}  // namespace

// Works in two steps: the callback sets the globals, then the script's top level is run under the
// limits. The globals must come first, otherwise a script that logs while it loads would fail on
// an unknown name and its lines would not be collected.
errors::Result<std::unique_ptr<jslib::Vm>> getDebugVM(const std::shared_ptr<utils::Log>& log,
                                                      const std::string& script,
                                                      const ScriptLimits& limits) {
  auto vm = jslib::GetVmCallback(
      [&](jslib::Vm& v) -> errors::Error {
        jslib::Scope scope(v, logger::Context());
        jslib::Value console = scope.Object();
        if (auto err = Install(scope, console,
                               {{"log", &utils::Log::Info}, {"error", &utils::Log::Error}}, log)) {
          return err;
        }
        if (auto err = scope.SetGlobal("console", console)) return err;
        jslib::Value script_logger = scope.Object();
        if (auto err = Install(scope, script_logger,
                               {{"Debug", &utils::Log::Debug},
                                {"Info", &utils::Log::Info},
                                {"Warn", &utils::Log::Warn},
                                {"Error", &utils::Log::Error},
                                {"debug", &utils::Log::Debug},
                                {"info", &utils::Log::Info},
                                {"warn", &utils::Log::Warn},
                                {"error", &utils::Log::Error}},
                               log)) {
          return err;
        }
        return scope.SetGlobal("logger", script_logger);
      },
      jslib::Isolation::kOwn);
  if (!vm.ok()) return vm.error();
  const logger::Context call = ScriptCallContext(logger::Context(), limits);
  jslib::Scope scope(**vm, call);
  if (auto run = scope.Run("debug.js", script); !run.ok()) {
    errors::Error err = run.error();
    // Memory is tested before time, so a run that hit both limits is reported as out of memory. An
    // error that is neither keeps the script's own text.
    if (err.Find<jslib::MemoryLimitError>() != nullptr) {
      err = ScriptMemoryError("", err);
    } else if (call.Done()) {
      err = ScriptTimeoutError("", limits);
    }
    return errors::Errorf("脚本内容错误,请检查,%s", err);
  }
  // Moving the pointer does not move the VM itself, so `scope`, which is destroyed after the
  // result is made, still refers to a live one.
  return std::move(vm).value();
}

// Checks the records in the JSON form they are marshalled to, which is why they go through text
// into the validator's own document type. Records that break the schema are a normal result, with
// Valid false and the reasons in Desc; an error means that the check itself could not be made.
errors::Result<model::ValueValidRet> ValidDebugParseRet(
    const std::vector<std::optional<model::ParseResult>>& records) {
  auto text = json::Marshal(records);
  if (!text.ok()) return text.error();
  // Covers the JSON parser's exceptions and also those of building the schema, which happens
  // inside the first call.
  try {
    const nlohmann::json doc = nlohmann::json::parse(*text);
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(doc);
    model::ValueValidRet ret;
    ret.Valid = validator.validate(Schema().schema, target, &results);
    if (!ret.Valid) ret.Desc = Describe(results, doc);
    return ret;
  } catch (const std::exception& e) {
    return errors::New(e.what());
  }
}

// An error in decoding, in the script or in the handler ends the request without the collected
// lines; they are returned only when the handler succeeded.
errors::Result<model::DebugParseResult> debugParse(const logger::Context& ctx,
                                                   const json::Bytes& request,
                                                   const ScriptLimits& limits) {
  model::DebugParseReq req;
  auto log = std::make_shared<utils::Log>();
  model::DebugParseResult result;
  auto js = Prepare(request, req, log, JSvm::Handler::kParse, "ParseHandle", limits);
  if (!js.ok()) return js.error();
  // Held here because the handler gets a bare pointer to it, so it must live until the call
  // returns. Properties that are absent or JSON null give a null pointer, not an empty set.
  std::optional<sdk::conn::mq::MqttProperties> props;
  if (req.Props && !req.Props->is_null()) {
    auto read = PropsFromJson(*req.Props);
    if (!read.ok()) return errors::Errorf("执行解析函数失败:%s", read.error());
    props = std::move(read).value();
  }
  auto records = (*js)->parse(
      ctx, req.Topic,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(req.Payload.data()),
                                    req.Payload.size()),
      props ? &*props : nullptr);
  if (!records.ok()) return errors::Errorf("执行解析函数失败:%s", records.error());
  result.Value = std::move(records).value();
  auto valid = ValidDebugParseRet(result.Value);
  if (!valid.ok()) {
    // A check that could not be made does not fail the request: the records and the log lines are
    // still returned, and ValueValid stays as it was constructed.
    logger::WithContext(ctx).Errorf("验证结果错误:%s", valid.error());
  } else {
    result.ValueValid = std::move(valid).value();
  }
  result.Logs = log->Logs();
  return result;
}

// The script is prepared before the device is looked up, so a broken script is reported even when
// the device does not exist.
errors::Result<model::DebugCmdResult> debugCommand(const logger::Context& ctx,
                                                   const json::Bytes& request,
                                                   const TableClientMap& clients,
                                                   const ScriptLimits& limits) {
  model::DebugCommandReq req;
  auto log = std::make_shared<utils::Log>();
  model::DebugCmdResult result;
  auto js = Prepare(request, req, log, JSvm::Handler::kCommand, "CommandHandle", limits);
  if (!js.ok()) return js.error();
  const std::string& device_id = req.Command.TableData;
  auto op = TakeOp(req.Command, device_id);
  if (!op.ok()) return op.error();
  std::shared_ptr<const model::Device> device;
  // The request names no table, so the clients are asked in turn and the first one that knows the
  // device ends the search.
  for (const auto& [id, client] : clients) {
    device = client->core().GetDevice(device_id);
    if (device != nullptr) break;
  }
  if (device == nullptr) return errors::Errorf("下发指令: 设备不存在: %s", device_id);
  auto sent = (*js)->command(ctx, device_id, device->Config.Settings.CustomId, *op, "");
  if (!sent.ok()) return errors::Errorf("执行指令脚本失败, %+v", sent.error());
  // Only the topic and the data are copied out; nothing is published here.
  result.Value["sendTopic"] = json::Value(sent->sendTopic);
  result.Value["sendData"] = json::Value(sent->sendData);
  result.Logs = log->Logs();
  return result;
}

}  // namespace internal::services
