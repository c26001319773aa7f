#pragma once
// What every part of one table shares: its merged configuration and device indexes (the devices,
// their tags and commands may be changed in place by a start; the broker settings and the script
// never are: a change of them is a new table), its metrics series and log contexts, the process's
// thread sets, where its VMs live, the register of its commands waiting for an answer, and its
// abort source. The parts (broker session, parse pipeline, command tracker) and the scripts'
// natives hold it by shared_ptr, so that a late task of the table never reaches a part that is
// gone; the table's stop fires the abort source, and every task of the table (timers, waits,
// resends, lane work) sees it and ends.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/model/config.h"
#include "internal/services/js_vm.h"
#include "internal/services/script_table.h"
#include "internal/services/table_env.h"
#include "internal/services/table_metrics.h"
#include "logger/context.h"

namespace internal::services {

class TableCore final : public ScriptTable {
 public:
  // `start_ctx` carries the start request's log fields (with the table); the table's own
  // context is a child of `root_ctx`, so that the driver's end ends it too.
  TableCore(const logger::Context& start_ctx, const logger::Context& root_ctx, model::Table table,
            TableEnv env);
  TableCore(const TableCore&) = delete;
  TableCore& operator=(const TableCore&) = delete;

  const logger::Context start_ctx;
  // Ends at the table's stop (Abort): connection attempts, script waits, timers and resends.
  const logger::Context ctx;
  // The table's broker settings and script: the same for the table's whole life.
  const model::Settings settings;
  const TableEnv env;
  const TableMetrics metrics;
  const std::shared_ptr<ScriptPlacement> placement;

  // Fires the abort source. Idempotent.
  void Abort() const { ctx.Cancel(); }
  bool aborted() const { return ctx.Done(); }

  const std::string& id() const override { return id_; }
  // The table as the latest start defined it: its devices, tags and commands. Whoever holds it
  // may read it while a start puts the next one in place.
  std::shared_ptr<const model::Table> table() const;
  // Puts `next` in place (same id, settings and script; other devices, tags or commands).
  void Update(model::Table next);
  std::shared_ptr<const model::Device> GetDevice(const std::string& id) const override;
  std::shared_ptr<const model::Device> GetDeviceByCustomId(
      const std::string& custom_id) const override;
  sdk::driver::App* app() const override { return env.app; }

  // The register of commands waiting for the device's answer.
  void RegisterResponse(const std::string& serial_no);
  bool ResponsePending(const std::string& serial_no) const;
  void RemoveResponse(const std::string& serial_no) override;

 private:
  // One definition of the table with its indexes, replaced whole.
  struct Definition {
    explicit Definition(model::Table t);
    model::Table table;
    std::map<std::string, const model::Device*> devices;
    std::map<std::string, std::string> customIds;  // custom id to device id
  };
  std::shared_ptr<const Definition> definition() const;

  const std::string id_;
  mutable std::mutex definitionMu_;
  std::shared_ptr<const Definition> definition_;  // guarded by definitionMu_
  mutable std::mutex responseMu_;
  std::set<std::string> responses_;  // guarded by responseMu_
};

}  // namespace internal::services
