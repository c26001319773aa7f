/*
 * Holds the fallback script for tables with no script configured: ParseHandle turns one JSON
 * payload into a one-element array of id, values and time, and CommandHandle wraps a command's
 * value in a JSON buffer for the given topic.
 */
#include "internal/model/merge.h"

namespace internal::model {

const std::string& DefaultScript() {
  // Built on the first call and shared afterwards, so callers get a reference to one string.
  static const std::string script = R"js(// 解析接收数据
function ParseHandle(topic, package) {
  var msg = JSON.parse(package.toString());
  // 解析数据, 报文示例 (time: 毫秒) {"id":"node01","values":{"d1":100},"time":1697075971000}
  var time = msg.time ? msg.time : null;
  return [{ id: msg.id, values: msg.values, time: time }];
}

function CommandHandle(topic, id, op) {
  console.log("topic:", topic, "id:", id, "op:", JSON.stringify(op));
  // 构建发送数据 (abc:值)
  var sendTopic = topic;
  var data = JSON.stringify([{ abc: op.value }]);
  console.log("sendData:", data);
  return { sendTopic: sendTopic, sendData: Buffer.from(data) };
}
)js";
  return script;
}

}  // namespace internal::model
