/*
 * Gathers start-up problems into one list instead of ending at the first. CheckStartup puts the
 * identity, the message bus, the spool and the two listeners through their checks in that order,
 * and a fault in one does not skip the next. Faults and plain notes share the list and differ by
 * the flag.
 */
#include "sdk/driver/config_check.h"

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/driver/diagnostics.h"
#include "strfmt/printf.h"

namespace sdk::driver {

errors::Error CheckIdentity(const Config& config) {
  if (config.ServiceID.empty()) return errors::New("服务id不能为空");
  if (config.Driver.ID.empty() || config.Driver.Name.empty()) {
    return errors::New("驱动id或name不能为空");
  }
  return errors::Error();
}

std::vector<Finding> CheckStartup(const Config& config) {
  std::vector<Finding> out;
  if (auto err = CheckIdentity(config)) out.push_back({true, err.Text()});
  if (auto err = conn::mq::CheckConfig(config.MQ)) {
    out.push_back({true, strfmt::Sprintf("初始化消息队列错误,%s", err)});
  }
  // Without a directory the spool is not checked at all; a good spool still adds a note.
  if (!config.MQ.Spool.Dir.empty()) {
    auto spool = conn::mq::Spool::Check({config.MQ.Spool.Dir, config.MQ.Spool.MaxBytes});
    if (!spool.ok()) {
      out.push_back({true, strfmt::Sprintf("初始化本地暂存错误,%s", spool.error())});
    } else {
      out.push_back({false, "本地暂存: " + *spool});
    }
  }
  // The strings are references into `config`, which outlives the loop.
  struct Listener {
    const char* what;
    bool enable;
    const std::string& host;
    const std::string& port;
  };
  for (const Listener& l :
       {Listener{"pprof", config.Pprof.Enable, config.Pprof.Host, config.Pprof.Port},
        Listener{"metrics", config.Metrics.Enable, config.Metrics.Host, config.Metrics.Port}}) {
    if (!l.enable) continue;
    const std::string address = DiagnosticsListener::Address(l.host, l.port);
    bool in_use = false;
    const std::string err = DiagnosticsListener::CheckAddress(l.host, l.port, &in_use);
    if (!err.empty()) {
      out.push_back({true, strfmt::Sprintf("%s启动: 地址=%s. %s", l.what, address, err)});
    } else if (in_use) {
      // Only a note: a driver already running with this configuration would itself hold the
      // address.
      out.push_back({false, strfmt::Sprintf("%s: 地址%s正被占用(运行中的驱动?)", l.what, address)});
    }
  }
  return out;
}

}  // namespace sdk::driver
