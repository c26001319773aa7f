// Moving a table whose calls hold their shared instance too long onto instances of its own.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/services/js_vm.h"
#include "internal/services/mqtt_cli.h"
#include "internal/services/mqtt_err.h"
#include "internal/services/table_metrics.h"
#include "jslib/log/log.h"
#include "json/duration.h"
#include "json/json.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "sdk/driver/application.h"
#include "strfmt/printf.h"

namespace internal::services {

void JSvm::Charge(std::chrono::steady_clock::duration held) {
  // A VM's first call loads the libraries its script touches: a long first call is no habit.
  const bool first = callsSinceLoad_++ == 0;
  // A hold exactly at the limit already counts. A VM on its own instance blocks no other table, so
  // its long calls change nothing. The placement test also keeps Quarantine from a null pointer.
  if (held < (first ? kFirstCallHold : kSharedHold) || placement_ == nullptr || vm_ == nullptr ||
      jslib::OwnInstance(*vm_)) {
    return;
  }
  Quarantine(strfmt::Sprintf("占用共享脚本引擎%dms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
}

// Needs a placement, which both callers check. It only raises the flag and reports it; the VM in
// use is not moved here.
void JSvm::Quarantine(const std::string& why) {
  // The exchange lets one caller through, so the metric and the warning come once however many
  // calls offend.
  if (placement_->quarantined.exchange(true)) return;
  if (placement_->metrics != nullptr) placement_->metrics->quarantined->Set(1);
  logger::WithContext(driverCtx_)
      .Warnf("设备表=%s 的脚本调用%s, 该表的脚本执行器移入独立脚本引擎, 不再阻塞其他设备表", vmId_,
             why);
}

void JSvm::Observe(const errors::Error& err) {
  if (!err || placement_ == nullptr) return;
  const auto* memory = err.Find<jslib::MemoryLimitError>();
  const bool timeout = KindOfScriptError(err) == ScriptErrorKind::kTimeout;
  // A memory error this VM did not hold the memory for is another table's doing and is not held
  // against this one.
  if (memory != nullptr && !memory->held()) return;
  if (memory == nullptr && !timeout) return;
  // Counted on every such hit, also after the table has been quarantined.
  if (memory != nullptr && placement_->metrics != nullptr) placement_->metrics->memory_hits->Inc();
  Quarantine(memory != nullptr ? "内存超限" : "超时");
}

bool SameInstance(JSvm& a, JSvm& b) {
  // Both mutexes are taken together without deadlock, even if another thread compares the same
  // pair in reverse. `a` and `b` must be different VMs, as one mutex cannot be locked twice.
  std::scoped_lock lock(a.vmMu_, b.vmMu_);
  return a.vm_ != nullptr && b.vm_ != nullptr && jslib::SameInstance(*a.vm_, *b.vm_);
}

}  // namespace internal::services
