#pragma once
// What a table's scripts reach of their table through the natives (client.reportCommand, the
// answer's serial number): its devices, its register of waiting commands and the framework.

#include <memory>
#include <string>

#include "internal/model/config.h"

namespace sdk::driver {
class App;
}

namespace internal::services {

class ScriptTable {
 public:
  virtual const std::string& id() const = 0;
  // The device as the table defines it now (a start may change the table's devices meanwhile).
  virtual std::shared_ptr<const model::Device> GetDevice(const std::string& id) const = 0;
  virtual std::shared_ptr<const model::Device> GetDeviceByCustomId(
      const std::string& custom_id) const = 0;
  virtual sdk::driver::App* app() const = 0;
  // The command with this serial number has its answer: its wait ends.
  virtual void RemoveResponse(const std::string& serial_no) = 0;

 protected:
  ~ScriptTable() = default;
};

}  // namespace internal::services
