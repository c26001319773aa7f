/*
 * Builds the state the parts of one table share and answers lookups in it. The constructor fills
 * two indexes, device id to device and custom id to device id, which stay unchanged afterwards and
 * so need no lock. The register of waiting serial numbers does change, and each access to it takes
 * its mutex.
 */
#include "internal/services/table_core.h"

#include "internal/model/merge.h"

namespace internal::services {

TableCore::TableCore(const logger::Context& start_ctx, const logger::Context& root_ctx,
                     model::Table t, TableEnv e)
    : start_ctx(start_ctx),
      ctx(root_ctx.WithCancel()),
      table(std::move(t)),
      env(std::move(e)),
      metrics(table.Id),
      placement(std::make_shared<ScriptPlacement>()) {
  // A plain pointer into this object: the placement can be shared further, but its metrics are
  // valid only while the core lives.
  placement->metrics = &metrics;
  metrics.quarantined->Set(0);
  // The index points into table.Devices, which is const and so never moves its elements. With a
  // repeated id the last device wins.
  for (const auto& d : table.Devices) devices_[d.Id] = &d;
  for (const auto& d : table.Devices) {
    auto custom = model::TrimSpace(d.Config.Settings.CustomId);
    // A custom id that is blank after trimming gets no entry.
    if (!custom.empty()) customIds_[std::string(custom)] = d.Id;
  }
}

const model::Device* TableCore::GetDevice(const std::string& id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

const model::Device* TableCore::GetDeviceByCustomId(const std::string& custom_id) const {
  auto c = customIds_.find(custom_id);
  return c == customIds_.end() ? nullptr : GetDevice(c->second);
}

void TableCore::RegisterResponse(const std::string& serial_no) {
  std::lock_guard lock(responseMu_);
  responses_.insert(serial_no);
}

bool TableCore::ResponsePending(const std::string& serial_no) const {
  std::lock_guard lock(responseMu_);
  return responses_.count(serial_no) != 0;
}

void TableCore::RemoveResponse(const std::string& serial_no) {
  std::lock_guard lock(responseMu_);
  responses_.erase(serial_no);
}

}  // namespace internal::services
