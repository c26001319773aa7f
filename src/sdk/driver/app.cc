#include "sdk/driver/app.h"

#include "logger/logger.h"

namespace sdk::driver {

app::~app() {
  Stop();
}

void app::Stop() {
  if (diagnostics_) diagnostics_->Stop();
}

errors::Result<std::unique_ptr<app>> NewApp(Config& cfg) {
  if (cfg.ServiceID.empty()) return errors::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) {
    return errors::New("驱动id或name不能为空");
  }
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName =
      strfmt::Sprintf("%s-%s-%s", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  logger::InitLogger(cfg.Log);
  if (logger::IsLevelEnabled(logger::DebugLevel)) {
    logger::Debugf("配置: %+v", PrintMasked(cfg));
  }
  std::unique_ptr<app> a(new app());
  if (cfg.Pprof.Enable) {
    a->diagnostics_ = DiagnosticsListener::Start(cfg.Pprof.Host, cfg.Pprof.Port);
  }
  return a;
}

}  // namespace sdk::driver
