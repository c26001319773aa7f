/*
 * Works on a copy of the first op, so the command itself stays unchanged.
 */
#include "internal/services/command_op.h"

namespace internal::services {

errors::Result<Op> TakeOp(const model::Cmd& cmd, const std::string& device_id) {
  if (!cmd.Ops || cmd.Ops->empty()) return errors::Errorf("下发指令: op类型错误: %s", device_id);
  Op op = cmd.Ops->front();  // later ops are not used
  auto param = op.find("param");
  if (param == op.end()) return errors::Errorf("下发指令: command未包含ops: %s", device_id);
  if (param->second.is_string()) {
    // With param "speed" and Params speed=5, "value" becomes 5; without a match, the op keeps any
    // "value" it had.
    if (auto value = cmd.Params.find(param->second.as_string()); value != cmd.Params.end()) {
      op["value"] = value->second;
    }
  }
  return op;
}

}  // namespace internal::services
