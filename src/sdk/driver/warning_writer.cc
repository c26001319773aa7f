// Warnings and their recoveries on the bus.

#include "json/json.h"
#include "json/zoned_time.h"
#include "sdk/driver/app.h"

namespace sdk::driver {

// The context argument is not used: the publish runs under PublishContext(), so a caller's
// cancellation does not reach it. The table comes from TableOf, and its error is returned before
// the empty checks.
errors::Error app::WriteWarning(const logger::Context&, const entity::Warn& warn) {
  auto resolved = TableOf(warn.TableId, warn.TableDataId);
  if (!resolved.ok()) return resolved.error();
  const std::string table = std::move(*resolved);
  if (warn.TableDataId.empty()) return errors::New("设备id为空");
  if (table.empty()) return errors::New("表id为空");
  entity::WarnSend send;
  send.ID = warn.ID;
  send.Table.ID = table;
  send.TableData.ID = warn.TableDataId;
  send.Level = warn.Level;
  send.Ruleid = warn.Ruleid;
  send.Fields = warn.Fields;
  send.WarningType = warn.WarningType;
  send.Processed = warn.Processed;
  // A warning without a time is stamped with the moment of writing.
  send.Time = json::FormatRfc3339(warn.Time ? *warn.Time : json::ZonedTime::Now(), false);
  send.Alert = warn.Alert;
  send.Status = warn.Status;
  send.Handle = warn.Handle;
  send.Desc = warn.Desc;
  auto payload = json::Marshal(send);
  if (!payload.ok()) return payload.error();
  // The parts form the topic: kind, project, table, device. A payload that cannot be marshalled
  // has already returned, so nothing partial is sent.
  return Publish(PublishContext(), {"warningStorage", cfg_.Project, table, warn.TableDataId},
                 *payload);
}

// Unlike WriteWarning, this takes the table as given and does not resolve it, so an empty one is
// an error.
errors::Error app::WriteWarningRecovery(const logger::Context&, const std::string& table,
                                        const std::string& device,
                                        const entity::WarnRecovery& recovery) {
  if (table.empty()) return errors::New("表id为空");
  if (device.empty()) return errors::New("设备id为空");
  // An absent ID and an empty one are both rejected, since the recovery refers to its warning by
  // ID.
  if (!recovery.ID || recovery.ID->empty()) return errors::New("报警id为空");
  entity::WarnRecoverySend send;
  send.ID = recovery.ID;
  send.Data.Time =
      json::FormatRfc3339(recovery.Data.Time ? *recovery.Data.Time : json::ZonedTime::Now(), false);
  send.Data.Fields = recovery.Data.Fields;
  auto payload = json::Marshal(send);
  if (!payload.ok()) return payload.error();
  return Publish(PublishContext(), {"warningUpdate", cfg_.Project, table, device}, *payload);
}

}  // namespace sdk::driver
