/*
 * Refuses configuration values the driver cannot work with, and prints the configuration without
 * its passwords. CheckSettings tests one setting after another and returns at the first bad one,
 * so a second fault shows only once the first is mended. Both functions leave the record they are
 * given unchanged.
 */
#include "sdk/driver/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "json/duration.h"
#include "strfmt/printf.h"

namespace sdk::driver {

namespace {

// 2047 MiB is 2146435072 bytes, under the signed maximum of 2147483647; 2048 MiB would be
// 2147483648, one too many.
constexpr std::int64_t kMaxLimitMiB = 2047;  // a message size must fit in a signed 32-bit count

}  // namespace

errors::Error CheckSettings(const Config& config) {
  const auto& link = config.DriverGrpc;
  if (link.WaitTime.count() <= 0) {
    return errors::Errorf("driverGrpc.waitTime 必须大于0, 当前为 %s",
                          json::FormatDuration(link.WaitTime));
  }
  if (link.Health.RequestTime.count() <= 0) {
    return errors::Errorf("driverGrpc.health.requestTime 必须大于0, 当前为 %s",
                          json::FormatDuration(link.Health.RequestTime));
  }
  if (link.Health.Retry < 0) {
    return errors::Errorf("driverGrpc.health.retry 不能为负数, 当前为 %d", link.Health.Retry);
  }
  if (link.Limit <= 0 || link.Limit > kMaxLimitMiB) {
    return errors::Errorf("driverGrpc.limit 必须在1到%d之间(MiB), 当前为 %d", kMaxLimitMiB,
                          link.Limit);
  }
  if (!config.MQ.Spool.Dir.empty() && config.MQ.Spool.MaxBytes < (std::uint64_t{1} << 20)) {
    return errors::Errorf("mq.spool.maxBytes 至少为1048576(1 MiB), 当前为 %d",
                          config.MQ.Spool.MaxBytes);
  }
  if (config.Log.Output == "file" && !config.Log.OutputFile.empty()) {
    // The log rotation renames and deletes what it finds under this name: only ever a file of
    // its own.
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it points to a regular
    // file. A name that does not exist yet passes, because lstat fails.
    if (::lstat(config.Log.OutputFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return errors::Errorf("log.outputFile %q %s, 不是普通文件", config.Log.OutputFile,
                            S_ISDIR(st.st_mode) ? "是目录" : "已存在");
    }
  }
  return errors::Error();
}

std::string PrintMasked(const Config& config) {
  Config masked = config;
  constexpr const char* kMask = "******";
  // An unset password stays empty, so the print still shows whether one is set.
  if (!masked.MQ.MQTT.Password.empty()) masked.MQ.MQTT.Password = kMask;
  if (!masked.MQ.Rabbit.Password.empty()) masked.MQ.Rabbit.Password = kMask;
  return json::PrintValue(masked);
}

}  // namespace sdk::driver
