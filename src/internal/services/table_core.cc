/*
 * Keeps a table's definition as a read-only snapshot that Update replaces whole. Readers take a
 * shared_ptr to the current snapshot under a short lock, then search its indexes without one. The
 * serial numbers awaiting an answer form a separate set under their own mutex, so neither side
 * holds up the other.
 */
#include "internal/services/table_core.h"

#include "internal/model/merge.h"

namespace internal::services {

TableCore::Definition::Definition(model::Table t) : table(std::move(t)) {
  // The index holds addresses of this object's own devices, so a copied Definition would still
  // point into the original. Of two devices with the same id, the later one wins.
  for (const auto& d : table.Devices) devices[d.Id] = &d;
  for (const auto& d : table.Devices) {
    // Stored trimmed: " A1 " is found as "A1", and a blank custom id gets no entry.
    auto custom = model::TrimSpace(d.Config.Settings.CustomId);
    if (!custom.empty()) customIds[std::string(custom)] = d.Id;
  }
}

// Members are initialised in the order the class declares them: definition_ must stay behind
// settings, metrics and id_, which read `t` before it is moved away.
TableCore::TableCore(const logger::Context& start_ctx, const logger::Context& root_ctx,
                     model::Table t, TableEnv e)
    : start_ctx(start_ctx),
      ctx(root_ctx.WithCancel()),
      settings(t.Device.Settings),
      env(std::move(e)),
      metrics(t.Id),
      placement(std::make_shared<ScriptPlacement>()),
      id_(t.Id),
      definition_(std::make_shared<const Definition>(std::move(t))) {
  placement->metrics = &metrics;
  metrics.quarantined->Set(0);
}

std::shared_ptr<const TableCore::Definition> TableCore::definition() const {
  std::lock_guard lock(definitionMu_);
  return definition_;
}

std::shared_ptr<const model::Table> TableCore::table() const {
  auto d = definition();
  return std::shared_ptr<const model::Table>(d, &d->table);
}

void TableCore::Update(model::Table next) {
  // The indexes are built before the lock is taken, so readers don't wait for that.
  auto d = std::make_shared<const Definition>(std::move(next));
  std::lock_guard lock(definitionMu_);
  definition_ = std::move(d);
}

std::shared_ptr<const model::Device> TableCore::GetDevice(const std::string& id) const {
  auto d = definition();
  auto it = d->devices.find(id);
  if (it == d->devices.end()) return nullptr;
  // Points at the device but shares ownership of the whole snapshot, so the device stays valid
  // after an Update.
  return std::shared_ptr<const model::Device>(d, it->second);
}

std::shared_ptr<const model::Device> TableCore::GetDeviceByCustomId(
    const std::string& custom_id) const {
  // One snapshot serves both lookups, so an Update in between cannot mix two definitions.
  auto d = definition();
  auto c = d->customIds.find(custom_id);
  if (c == d->customIds.end()) return nullptr;
  auto it = d->devices.find(c->second);
  if (it == d->devices.end()) return nullptr;
  return std::shared_ptr<const model::Device>(d, it->second);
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
