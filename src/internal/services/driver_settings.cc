#include "internal/services/driver_settings.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "jslib/vm.h"
#include "json/duration.h"
#include "logger/logger.h"
#include "sdk/driver/startup.h"

namespace internal::services {
namespace {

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
    if (end == s.c_str() || *end != '\0' || !std::isfinite(d)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace

TableEnv ReadTableEnv(sdk::driver::App* app) {
  TableEnv env;
  env.app = app;
  env.limits.timeout = std::chrono::seconds(10);
  if (auto v = Lookup("VM", "vm")) {
    std::int64_t n = WholeNumber(*v);
    env.devices_per_worker = n == 0 ? 200 : n;
  }
  if (auto v = Lookup("OVERFLOW", "overflow")) {
    std::int64_t n = WholeNumber(*v);
    env.overflow = n < 0 ? 0 : static_cast<size_t>(n);
  }
  if (auto v = Lookup("SCRIPTTIMEOUT", "scriptTimeout")) {
    if (v->is_number()) {
      env.limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(static_cast<std::int64_t>(v->number())));
    } else if (v->is_string()) {
      auto d = json::ParseDuration(v->as_string());
      if (d.ok()) {
        env.limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      } else {
        logger::Warnf("scriptTimeout配置错误, 使用默认值10s: %s", d.error());
      }
    }
  }
  return env;
}

void ApplyScriptModuleDir() {
  const std::string& file = sdk::driver::StartupReader().config_file();
  std::string dir;
  if (auto v = Lookup("SCRIPTDIR", "scriptDir"); v && v->is_string()) {
    dir = v->as_string();
  } else if (!file.empty()) {
    dir = (std::filesystem::path(file).parent_path() / "scripts").string();
  }
  const std::string root = jslib::SetModuleRoot(dir, {file});
  if (root.empty()) {
    logger::Infof("脚本模块目录 %s 不存在, 脚本不能加载文件模块", dir);
  } else {
    logger::Infof("脚本模块目录: %s", root);
  }
}

}  // namespace internal::services
