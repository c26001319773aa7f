/*
 * Checks the driver's process configuration and, when that shows no fault and a start
 * configuration is given, builds each table client from it and checks its broker settings.
 * RunCheck goes first and hands CheckStart the table environment it read. CheckStart points the
 * logger at a Collect sink, so that whatever the builds log can be sorted by table and printed in
 * the report. Both share one `failed` flag, which Fault sets and nothing clears; it decides the
 * closing line and the exit status.
 */
#include "internal/services/check_command.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>

#include "internal/model/merge.h"
#include "internal/services/driver_settings.h"
#include "internal/services/mqtt_client_driver.h"
#include "internal/services/mqtt_err.h"
#include "jslib/vm.h"
#include "json/json.h"
#include "json/reader.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "sdk/driver/config_check.h"
#include "sdk/driver/config_reader.h"
#include "sdk/driver/startup.h"
#include "strfmt/printf.h"
#include "utils/regular_file.h"

namespace internal::services {
namespace {

// 64 * 2^20 = 67108864 bytes, the size limit passed when the start configuration is read.
constexpr std::size_t kMaxStartConfigBytes = std::size_t{64} << 20;

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
}

// Every line a start would log at warning or above, kept in order.
class Collect final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string level;
    std::string table;  // empty: not about one table
    std::string text;   // the message and its detail
  };
  std::vector<Line> Take() {
    // base_sink holds this same mutex while it calls sink_it_, so taking the lines cannot race a
    // log call from another thread. sink_it_ itself must not lock it again, as std::mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view raw(msg.payload.data(), msg.payload.size());
    auto doc = json::Parse(raw);
    // A payload that is not a JSON object is kept whole, with no level and no table; it is printed
    // later under the level "log".
    Line line{"", "", std::string(raw)};
    if (doc.ok() && doc->is_object()) {
      auto text = [&](const char* key) {
        // A key that is missing or not a string reads as empty, so a field of an unexpected type
        // never fails the sink.
        const json::Value* v = doc->as_object().Find(key);
        return v != nullptr && v->is_string() ? v->as_string() : std::string();
      };
      line.level = text("level");
      line.table = text("table");
      line.text = text("msg");
      // Non-empty extras follow the message in this order: msg "m" with detail "d" and no stack or
      // suggest becomes "m (d)".
      for (const char* key : {"stack", "detail", "suggest"}) {
        if (const std::string d = text(key); !d.empty()) line.text += " (" + d + ")";
      }
    }
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;  // guarded by mutex_
};

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "无" : out;
}

std::string Topics(const std::map<std::string, int>& topics) {
  std::vector<std::string> items;
  items.reserve(topics.size());
  // The map iterates in topic order, so the report is stable between runs; topic "a/b" with value
  // 1 prints as "a/b (qos 1)".
  for (const auto& [topic, qos] : topics)
    items.push_back(strfmt::Sprintf("%s (qos %d)", topic, qos));
  return Join(items);
}

// Start-up's way of saying a fault: on standard error, with the time.
void Fault(const std::string& text, bool* failed) {
  sdk::driver::WritePlainLine(text);
  *failed = true;
}

// Builds every table of the start configuration as a start would; sets `failed` when one would
// not start.
void CheckStart(const std::string& path, TableEnv env, bool* failed) {
  Print("");
  Print("启动配置: " + path);
  auto text = utils::ReadRegularFile(path, kMaxStartConfigBytes);
  if (!text.ok()) {
    Fault("读取启动配置错误, " + text.error().Text(), failed);
    return;
  }
  auto collect = std::make_shared<Collect>();
  // A copy, so the process configuration keeps its own log settings. The format must be JSON
  // because Collect splits each line into its fields.
  logger::Config log = sdk::driver::Cfg.Log;
  log.Format = "json";
  log.Level = logger::WarnLevel;
  // Has to come before the module directory, the parsing and the table builds, or what they log
  // would not reach the report.
  logger::InitLoggerToSink(log, collect);
  ApplyScriptModuleDir();
  const logger::Context ctx = logger::NewModuleContext(logger::Context(), "启动检查");
  model::InstanceConfig instance;
  if (auto err = json::Unmarshal(*text, instance)) {
    Fault("驱动启动: 反序列化配置失败: " + err.Text(), failed);
    return;
  }
  if (instance.Tables.empty()) {
    Fault("驱动启动: 无设备表信息", failed);
    return;
  }
  // The same executors a driver has, at their smallest: nothing runs on them here.
  utils::ByteBudget budget(kDefaultQueueMemoryMiB << 20);
  utils::FairExecutor parse(1, "check-parse");
  utils::FairExecutor events(1, "check-ev");
  utils::FairExecutor responses(1, "check-resp");
  utils::TimerService timers(events, 1);
  // `env` was passed by value, so these pointers to locals stay out of the caller's copy. The
  // timers are declared after the executor they run on and are therefore destroyed before it.
  env.timers = &timers;
  env.parse = &parse;
  env.events = &events;
  env.responses = &responses;
  env.queue_budget = &budget;
  const logger::Context root = logger::Context::Background().WithCancel();
  // What is logged about a table goes under it, the rest at the end.
  std::map<std::string, std::vector<Collect::Line>> by_table;
  std::vector<Collect::Line> general;
  // Empties the sink into the two groups. It is called after each stage that may log, so that a
  // table's lines are in place before its section is printed.
  auto sort = [&] {
    for (auto& line : collect->Take()) {
      (line.table.empty() ? general : by_table[line.table]).push_back(std::move(line));
    }
  };
  // Covers the tables alone and picks the wording of the summary, while `failed` carries the
  // result to the caller.
  bool ok = true;
  std::vector<model::Table> tables = TablesToBuild(ctx, instance);
  sort();
  for (const auto& table : tables) {
    const std::string id = table.Id;
    const logger::Context table_ctx = logger::NewTableContext(ctx, id);
    Print("");
    Print(strfmt::Sprintf("设备表 %s: %d 个设备", id, table.Devices.size()));
    auto client = TableClient::newTableClient(table_ctx, root, model::mergeConfig(table), env);
    bool table_ok = true;
    if (!client.ok()) {
      // The error goes through the logger instead of straight to the output, so it comes back
      // through Collect and is listed with the table's other lines.
      LogDetailError(table_ctx, client.error(),
                     strfmt::Sprintf("驱动启动: 创建客户端失败, 设备表=%s", id));
      table_ok = false;
    } else {
      const auto& c = *client;
      Print("  脚本处理函数: " + Join(c->handlers()));
      Print("  订阅数据主题: " + Topics(c->data_topics()));
      Print("  订阅响应主题: " + Topics(c->response_topics()));
      if (auto err = c->CheckBroker()) {
        LogDetailError(table_ctx, err,
                       strfmt::Sprintf("驱动启动: 启动设备表mqtt客户端, 设备表=%s", id));
        table_ok = false;
      }
      // Stopped whether or not the broker check passed, and before the next sort(), so that
      // anything logged while stopping still lands under this table.
      c->stop();
    }
    sort();
    for (const auto& line : by_table[id]) {
      Print(strfmt::Sprintf("  %s: %s", line.level.empty() ? "log" : line.level, line.text));
    }
    // Printed lines are dropped here, otherwise the loop after the tables would move them to
    // `general` and print them twice.
    by_table.erase(id);
    Print(table_ok ? "  结果: 可以启动" : "  结果: 启动失败");
    if (!table_ok) {
      Fault(strfmt::Sprintf("驱动启动: 设备表%s不能启动", id), failed);
      ok = false;
    }
  }
  root.Cancel();
  // What remains belongs to ids that had no section of their own, or was logged after it; each
  // such line is printed with its table's id in front.
  for (auto& [id, lines] : by_table) {
    for (auto& line : lines) general.push_back(std::move(line));
  }
  for (const auto& line : general) {
    Print(strfmt::Sprintf("%s: %s%s", line.level.empty() ? "log" : line.level,
                          line.table.empty() ? "" : "设备表=" + line.table + " ", line.text));
  }
  Print("");
  Print(strfmt::Sprintf("启动配置检查: %d 个设备表, %s", tables.size(),
                        ok ? "全部可以启动" : "有设备表不能启动"));
}

}  // namespace

int RunCheck(const std::string& start_config) {
  using sdk::driver::Cfg;
  bool failed = false;
  const std::string& file = sdk::driver::StartupReader().config_file();
  Print("配置文件: " + (file.empty() ? std::string("(无)") : file));
  for (const auto& f : sdk::driver::CheckStartup(Cfg)) {
    if (f.fault) {
      Fault(f.text, &failed);
    } else {
      Print("注意: " + f.text);
    }
  }
  // All the settings are read before any is judged, so one run reports every bad value instead of
  // stopping at the first.
  auto timeout = ScriptTimeoutSetting();
  auto heap = ScriptHeapSetting();
  auto memory = ScriptMemorySetting();
  auto queue = QueueMemorySetting();
  if (!timeout.ok()) Fault(timeout.error().Text(), &failed);
  if (!heap.ok()) Fault(heap.error().Text(), &failed);
  if (!memory.ok()) Fault(memory.error().Text(), &failed);
  if (!queue.ok()) Fault(queue.error().Text(), &failed);
  auto keep = KeepUnchangedTablesSetting();
  if (!keep.ok()) Fault(keep.error().Text(), &failed);
  const TableEnv env = ReadTableEnv(nullptr);
  Print("生效配置(密码已隐去): " + sdk::driver::PrintMasked(Cfg));
  Print(strfmt::Sprintf(
      "脚本与队列: vm=%d overflow=%d scriptTimeout=%s scriptHeap=%s scriptMemory=%s "
      "queueMemory=%s keepUnchangedTables=%s",
      env.devices_per_worker, env.overflow,
      timeout.ok() ? (timeout->count() == 0 ? std::string("0(不限时)")
                                            : strfmt::Sprintf("%dms", timeout->count()))
                   : std::string("(错误)"),
      heap.ok() ? strfmt::Sprintf("%dMiB", *heap) : std::string("(错误)"),
      memory.ok() ? strfmt::Sprintf("%dMiB", *memory) : std::string("(错误)"),
      queue.ok() ? strfmt::Sprintf("%dMiB", *queue) : std::string("(错误)"),
      keep.ok() ? (*keep ? "true" : "false") : "(错误)"));
  // The dereferences below rely on this test: a setting that did not read has already set
  // `failed`. The limits are set before CheckStart because building a table runs its script.
  if (!failed && !start_config.empty()) {
    jslib::SetHeapLimit(*heap);
    jslib::SetMemoryBudget(*memory);
    CheckStart(start_config, env, &failed);
  }
  Print(failed ? "检查结果: 有错误, 启动将失败" : "检查结果: 通过");
  // A null argument flushes every open output stream, so the report is written out before the
  // status is returned.
  std::fflush(nullptr);
  return failed ? 1 : 0;
}

}  // namespace internal::services
