// Device payloads on arbitrary bytes: a table of typed tags and two devices (one with a custom
// id) with a fixed parse script, the message taken by the table's parse path and the points
// written through the framework's point writer onto a bus that keeps nothing.

#include <cstdint>
#include <memory>
#include <string>

#include "fixtures/null_bus.h"
#include "internal/model/merge.h"
#include "internal/services/table_client.h"
#include "jslib/vm.h"
#include "json/json.h"
#include "sdk/driver/app.h"

namespace internal::services {

// Reaches the table's parse path without a broker.
class TableClientProbe {
 public:
  static void Handle(TableClient& client, JSvm& vm, const std::string& topic, std::string payload) {
    BrokerMessage msg{topic, std::move(payload)};
    client.pipeline_->Handle(vm, msg);
  }
};

}  // namespace internal::services

namespace {

constexpr const char* kTable = R"({"tables":[{"id":"t1","project":"p1","device":{
  "tags":[{"id":"n","dataType":"number"},{"id":"b","dataType":"Boolean"},
          {"id":"w","dataType":"Word"},{"id":"s","dataType":"string"},{"id":"f","dataType":"Float"},
          {"id":"i","dataType":"Integer"},{"id":"u"}],
  "settings":{"server":"tcp://127.0.0.1:1","topic":"dev/+"}},
  "devices":[{"id":"d1","device":{"settings":{"deviceName":"c1"}}},{"id":"d2"}]}]})";

// The payload's JSON is the result when it is JSON; else one record of the text.
constexpr const char* kScript = R"js(
function ParseHandle(topic, payload) {
  var text = payload.toString();
  try { return JSON.parse(text); } catch (e) { return [{id: "d1", values: {s: text}}]; }
})js";

struct Setup {
  sdk::driver::Config cfg;
  std::unique_ptr<sdk::driver::app> app;
  std::shared_ptr<internal::services::TableClient> client;
  std::unique_ptr<internal::services::JSvm> vm;
};

Setup* Make() {
  jslib::Init();
  auto* s = new Setup();
  s->cfg.ServiceID = "s1";
  s->cfg.Project = "p1";
  s->cfg.Driver = {"d1", "n1"};
  s->cfg.MQ.Timeout = std::chrono::seconds(1);
  s->cfg.Log.Level = logger::ErrorLevel;  // the fuzzer's output stays readable
  logger::InitLogger(s->cfg.Log);
  s->app = sdk::driver::NewAppOnBus(
      s->cfg, sdk::conn::mq::Bus{std::make_unique<fixtures::NullBus>(), [] {}});
  internal::model::InstanceConfig config;
  if (json::Unmarshal(kTable, config)) return nullptr;
  internal::model::instanceConfigDefaultVault(config);
  auto table = internal::model::mergeConfig(
      internal::model::mergeInstAndTableConfig(logger::Context(), config, config.Tables[0]));
  table.Device.Settings.Javascript = kScript;
  internal::services::TableEnv env;
  env.app = s->app.get();
  auto client = internal::services::TableClient::newTableClient(
      logger::Context(), logger::Context().WithCancel(), table, env);
  if (!client.ok()) return nullptr;
  s->client = *client;
  auto vm = internal::services::JSvm::NewModelJsVM(
      logger::Context(), "t1", kScript,
      internal::services::ScriptLimits{std::chrono::milliseconds(500)});
  if (!vm.ok()) return nullptr;
  s->vm = std::move(vm).value();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static Setup* setup = Make();
  if (setup == nullptr) return 0;
  internal::services::TableClientProbe::Handle(
      *setup->client, *setup->vm, "dev/d1", std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
