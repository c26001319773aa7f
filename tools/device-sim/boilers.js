// Demo boilers report a compact text on demo/boilers/<device>:
//   T=<temperature, °C>;P=<pressure, bar>;S=<burner 0|1>
// Commands go to demo/commands/<device>; a boiler echoes each one on demo/responses/<device>,
// and the answer is reported to the platform as the command's outcome.
var NAMES = { T: "temperature", P: "pressure", S: "burner" };

function ParseHandle(topic, payload) {
  var id = topic.split("/")[2];
  var values = {};
  payload.toString().split(";").forEach(function (pair) {
    var kv = pair.split("=");
    if (kv.length === 2) values[NAMES[kv[0]] || kv[0]] = kv[1];
  });
  return [{ id: id, values: values }];
}

function CommandHandle(topic, id, cmd, client, serial, cid) {
  logger.Info("command", cmd.name, "=", cmd.value, "for", id);
  var data = { serial: serial, device: id, name: cmd.name, value: cmd.value };
  return { sendTopic: "demo/commands/" + id, sendData: data, result: "sent to " + id };
}

function ResponseHandle(client, topic, payload) {
  var m = JSON.parse(payload.toString());
  var err = client.reportCommand(m.serial, m.device, m.state, m.name + " set to " + m.value);
  if (err) logger.Error("report failed:", err.message);
  return m.serial;
}
