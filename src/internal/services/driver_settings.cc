/*
 * Reads the driver's settings for scripts, queue memory and tables, each from an environment
 * variable first and from the startup configuration otherwise, and turns them into checked values.
 * The setting functions return an error for a bad value, and their callers treat it differently:
 * ApplyScriptSettings refuses it and only then sets the script engine's limits, while ReadTableEnv
 * goes on with a default. The default for the scripts' shared memory is derived from the memory
 * the process may use.
 */
#include "internal/services/driver_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "jslib/vm.h"
#include "json/duration.h"
#include "json/json.h"
#include "logger/logger.h"
#include "sdk/driver/startup.h"

namespace internal::services {
namespace {

// An environment variable that is set but empty counts as not set. Its value arrives as text,
// while the configuration may hold a number or a boolean, so the readers below accept both forms.
std::optional<json::Value> Lookup(const char* env, const char* key) {
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') return json::Value(v);
  return sdk::driver::StartupReader().Get(key);
}

// A whole number; a text that is not one reads as 0, a fraction is cut.
std::int64_t WholeNumber(const json::Value& v) {
  if (v.is_number()) {
    double d = v.number();
    return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
  }
  if (v.is_string()) {
    char* end = nullptr;
    const std::string& s = v.as_string();
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be used up: "12x" gives 0, while "1.9" gives 1 and "1e3" gives 1000.
    // Callers cannot tell an unreadable text from a real 0.
    if (end == s.c_str() || *end != '\0' || !std::isfinite(d)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// The memory this process may use: its control group's limit (the nearest one set, walking up
// the tree), else the machine's.
std::size_t ProcessMemoryBytes() {
  // 0 means not known, and it is also what the function returns when neither source can be read.
  std::size_t bytes = 0;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    unsigned long long kib = 0;
    if (std::fscanf(f, "MemTotal: %llu kB", &kib) == 1) bytes = static_cast<std::size_t>(kib) << 10;
    std::fclose(f);
  }
  std::string group;
  if (FILE* f = std::fopen("/proc/self/cgroup", "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string_view l(line);
      // The line that starts with "0::" is the one of control groups version 2; the rest of it is
      // the group's path.
      if (l.starts_with("0::")) {
        group = std::string(l.substr(3));
        while (!group.empty() && (group.back() == '\n' || group.back() == '\r')) group.pop_back();
      }
    }
    std::fclose(f);
  }
  // The leading slash is cut because appending an absolute path would replace /sys/fs/cgroup. For
  // the group /a/b the directories tried are a/b, then a, then /sys/fs/cgroup itself.
  for (std::filesystem::path dir =
           std::filesystem::path("/sys/fs/cgroup") / group.substr(group.starts_with('/') ? 1 : 0);
       ; dir = dir.parent_path()) {
    if (FILE* f = std::fopen((dir / "memory.max").c_str(), "r")) {
      unsigned long long max = 0;
      // A level without a limit holds the word "max", which does not scan as a number and is
      // passed over. A limit is taken only when it is lower than what was found so far, so the
      // result is the smallest of the machine's memory and the limits on the way up.
      if (std::fscanf(f, "%llu", &max) == 1 && max > 0 && (bytes == 0 || max < bytes)) {
        bytes = static_cast<std::size_t>(max);
      }
      std::fclose(f);
    }
    // The tests besides the first keep the loop from running forever should the walk reach the
    // file system's root.
    if (dir == "/sys/fs/cgroup" || !dir.has_parent_path() || dir == dir.parent_path()) break;
  }
  return bytes;
}

}  // namespace

// Half of the process's memory, in MiB: 4 GiB gives 2048. When the memory is not known the half is
// 0 and the minimum applies.
std::size_t DefaultScriptMemoryMiB() {
  const std::size_t mib = (ProcessMemoryBytes() / 2) >> 20;
  return std::max<std::size_t>(mib, kMinScriptMemoryMiB);
}

TableEnv ReadTableEnv(sdk::driver::App* app) {
  TableEnv env;
  env.app = app;
  env.limits.timeout = std::chrono::seconds(10);
  if (auto v = Lookup("VM", "vm")) {
    std::int64_t n = WholeNumber(*v);
    // 0 also stands for a text that is not a number, so both give 200.
    env.devices_per_worker = n == 0 ? 200 : n;
  }
  if (auto v = Lookup("OVERFLOW", "overflow")) {
    std::int64_t n = WholeNumber(*v);
    // Clamped before the cast, as -1 would become a huge unsigned number.
    env.overflow = n < 0 ? 0 : static_cast<size_t>(n);
  }
  auto timeout = ScriptTimeoutSetting();
  if (timeout.ok()) {
    env.limits.timeout = *timeout;
  } else {
    // The 10 s set above stays in force. An unset value is not an error, so it does not cause this
    // warning.
    logger::Warnf("%s, 使用默认值10s", timeout.error());
  }
  auto queue = QueueMemorySetting();
  if (queue.ok()) {
    env.queue_memory_mib = *queue;
  } else {
    logger::Warnf("%s, 使用默认值%dMiB", queue.error(), kDefaultQueueMemoryMiB);
  }
  // Checked at process start: an error here is a value changed since, the default stands.
  auto keep = KeepUnchangedTablesSetting();
  // Only a readable false turns it off; the value is not touched when there is an error.
  env.keep_unchanged = !keep.ok() || *keep;
  return env;
}

errors::Result<std::chrono::milliseconds> ScriptTimeoutSetting() {
  auto v = Lookup("SCRIPTTIMEOUT", "scriptTimeout");
  if (!v) return std::chrono::milliseconds(std::chrono::seconds(10));
  // A bare number has no unit: "10" meant 10 ns and turned the limit off. Only 0 (no limit)
  // reads the same in every unit.
  const bool bare =
      v->is_number() || (v->is_string() && !v->as_string().empty() &&
                         v->as_string().find_first_not_of("0123456789.+-") == std::string::npos);
  // Must come before the refusal of bare numbers, since 0 is one of them. As text only "0" passes:
  // "00" is refused for its missing unit.
  if ((v->is_number() && v->number() == 0) || (v->is_string() && v->as_string() == "0")) {
    return std::chrono::milliseconds(0);
  }
  auto refused = [&](const std::string& why) {
    return errors::Errorf(
        "scriptTimeout配置错误: %s; 应写作带单位的时长, 如 \"10s\"、\"500ms\", 或 0 表示不限时",
        why);
  };
  if (bare) {
    return refused("数值 " + (v->is_string() ? v->as_string() : json::PrintValue(*v)) +
                   " 缺少单位");
  }
  if (!v->is_string()) return refused("不是时长");
  auto d = json::ParseDuration(v->as_string());
  if (!d.ok()) return refused(d.error().Text());
  if (d->count() < 0) return refused("时长为负");
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

errors::Result<std::size_t> ScriptHeapSetting() {
  auto v = Lookup("SCRIPTHEAP", "scriptHeap");
  if (!v) return kDefaultScriptHeapMiB;
  const std::int64_t mib = WholeNumber(*v);
  // The upper bound, 2^20 MiB, is 1 TiB.
  if (mib < kMinScriptHeapMiB || mib > (std::int64_t{1} << 20)) {
    return errors::Errorf("scriptHeap配置错误: %s; 应为脚本引擎实例的内存上限(MiB), 不小于%d",
                          json::PrintValue(*v), kMinScriptHeapMiB);
  }
  return static_cast<std::size_t>(mib);
}

errors::Result<std::size_t> ScriptMemorySetting() {
  auto v = Lookup("SCRIPTMEMORY", "scriptMemory");
  // The derived default has the same minimum as a configured value, so it cannot fall below the
  // bound checked here.
  if (!v) return DefaultScriptMemoryMiB();
  const std::int64_t mib = WholeNumber(*v);
  if (mib < kMinScriptMemoryMiB || mib > (std::int64_t{1} << 30)) {
    return errors::Errorf(
        "scriptMemory配置错误: %s; 应为全部脚本引擎实例共用的内存上限(MiB), 不小于%d",
        json::PrintValue(*v), kMinScriptMemoryMiB);
  }
  return static_cast<std::size_t>(mib);
}

errors::Result<std::size_t> QueueMemorySetting() {
  auto v = Lookup("QUEUEMEMORY", "queueMemory");
  if (!v) return kDefaultQueueMemoryMiB;
  const std::int64_t mib = WholeNumber(*v);
  // An unreadable text arrives as 0 and is refused by the lower bound, so a typing error is
  // reported and not taken for a size.
  if (mib < 1 || mib > (std::int64_t{1} << 20)) {
    return errors::Errorf(
        "queueMemory配置错误: %s; 应为全部设备表待处理报文和指令响应共用的内存上限(MiB), 不小于1",
        json::PrintValue(*v));
  }
  return static_cast<std::size_t>(mib);
}

errors::Result<bool> KeepUnchangedTablesSetting() {
  auto v = Lookup("KEEPUNCHANGEDTABLES", "keepUnchangedTables");
  if (!v) return true;
  if (v->is_bool()) return v->as_bool();
  // The text form is needed for the environment variable. The match is exact: "True" and "1" are
  // refused.
  if (v->is_string()) {
    if (v->as_string() == "true") return true;
    if (v->as_string() == "false") return false;
  }
  return errors::Errorf("keepUnchangedTables配置错误: %s; 应为true或false", json::PrintValue(*v));
}

// The first three settings are only checked here, and their values are read again by ReadTableEnv.
// All five are checked before the engine is touched, so an error leaves its limits as they were.
errors::Error ApplyScriptSettings() {
  if (auto timeout = ScriptTimeoutSetting(); !timeout.ok()) return timeout.error();
  if (auto queue = QueueMemorySetting(); !queue.ok()) return queue.error();
  if (auto keep = KeepUnchangedTablesSetting(); !keep.ok()) return keep.error();
  auto heap = ScriptHeapSetting();
  if (!heap.ok()) return heap.error();
  auto memory = ScriptMemorySetting();
  if (!memory.ok()) return memory.error();
  jslib::SetHeapLimit(*heap);
  jslib::SetMemoryBudget(*memory);
  logger::Infof("脚本引擎内存上限: 每个实例%dMiB, 全部脚本共用%dMiB", *heap, *memory);
  ApplyScriptModuleDir();
  return errors::Error();
}

void ApplyScriptModuleDir() {
  const std::string& file = sdk::driver::StartupReader().config_file();
  std::string dir;
  // A setting that is not text is passed over like a missing one, and the directory beside the
  // configuration file is used: /etc/drv/config.yaml gives /etc/drv/scripts. Without either, `dir`
  // stays empty.
  if (auto v = Lookup("SCRIPTDIR", "scriptDir"); v && v->is_string()) {
    dir = v->as_string();
  } else if (!file.empty()) {
    dir = (std::filesystem::path(file).parent_path() / "scripts").string();
  }
  const std::string root = jslib::SetModuleRoot(dir, {file});
  // A missing directory is only logged; scripts that load no file modules do not need it.
  if (root.empty()) {
    logger::Infof("脚本模块目录 %s 不存在, 脚本不能加载文件模块", dir);
  } else {
    logger::Infof("脚本模块目录: %s", root);
  }
}

}  // namespace internal::services
