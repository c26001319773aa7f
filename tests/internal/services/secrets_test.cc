// No password reaches a log record or an error text: distinctive passwords for the bus, the
// RabbitMQ settings and the device brokers go through start-up, a start with a failing and a
// working broker login, a command and a debug run, and every line the program wrote is searched.

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Quote;
using namespace std::chrono_literals;

// Each route has its own password, so a failure message tells which one leaked: the bus settings,
// the RabbitMQ settings, the valid device login, the wrong one in the password field and the wrong
// one inside an address.
constexpr const char* kSecrets[] = {"BusSecret-7f3a", "RabbitSecret-9c1e", "DeviceSecret-41d2",
                                    "WrongSecret-5b77", "AddrSecret-e19a"};

class Secrets : public fixtures::DriverTest {};

TEST_F(Secrets, NoPasswordInAnyLogOrAnswer) {
  fixtures::TempDir auth;
  // Creates the broker's password file with the single user plant. A missing or failing tool gives
  // a non-zero status and ends the test here.
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + auth.File("passwd") +
                         " plant DeviceSecret-41d2 >/dev/null 2>&1")
                            .c_str()),
            0);
  dir_.Write("scripts/ok.js", "module.exports = 'module ok';");  // the module folder
  fixtures::Mosquitto locked("allow_anonymous false\npassword_file " + auth.File("passwd") + "\n");
  // The RabbitMQ password is given although the bus connection details are those of MQTT, so that
  // it too passes through the handling of the configuration.
  RunDriver("log: {level: 5}\n" + MetricsOn() +
            "mq: {mqtt: {host: 127.0.0.1, port: " + std::to_string(bus_.port()) +
            ", username: bus, password: BusSecret-7f3a}, rabbit: {password: RabbitSecret-9c1e}}\n");
  // Collects the texts the driver gives to others, from the manager replies to the readiness page,
  // to be searched at the end together with its log.
  std::vector<std::string> answers;
  auto table = [&](const std::string& id, const std::string& password) {
    return R"({"id":")" + id + R"(","device":{"settings":{"server":")" + locked.uri() +
           R"(","username":"plant","password":")" + password +
           R"(","topic":"dev/data"},"commands":[{"name":"set","ops":[{"topic":"cmd"}]}]},)"
           R"("devices":[{"id":"n1"}]})";
  };
  // Credentials may also be written into the address itself: they log in, and are shown masked.
  auto in_address = [&](const std::string& id, const std::string& password) {
    return R"({"id":")" + id + R"(","device":{"settings":{"server":"tcp://plant:)" + password +
           "@127.0.0.1:" + std::to_string(locked.port()) +
           R"(","topic":"dev/data"}},"devices":[{"id":"n1"}]})";
  };
  ::driver::StartRequest start;
  start.set_request("st1");
  // Two tables log in and two are refused, once with the password in its own field and once inside
  // the address, so success and failure records arise for both forms.
  start.set_config(R"({"tables":[)" + table("right", "DeviceSecret-41d2") + "," +
                   table("wrong", "WrongSecret-5b77") + "," +
                   in_address("addr", "DeviceSecret-41d2") + "," +
                   in_address("addrwrong", "AddrSecret-e19a") + "]}");
  ASSERT_TRUE(manager_.start.Send(start));
  auto started = manager_.start.Await("st1");
  ASSERT_TRUE(started);
  answers.push_back(started->message());
  EXPECT_TRUE(WaitLog("mqtt客户端已连接! 设备表=right")) << Log();
  EXPECT_TRUE(WaitLog(R"("msg":"用户名或密码错误")")) << Log();
  EXPECT_TRUE(WaitLog("mqtt客户端已连接! 设备表=addr")) << Log();
  std::string ready;
  ASSERT_TRUE(fixtures::Process::WaitFor(
      [&] {
        httplib::Client c("127.0.0.1", metrics_port_);
        auto r = c.Get("/readyz");
        // Kept only once it names addrwrong; an earlier page might not yet mention the failing
        // table, and searching it would prove little. A failed request leaves ready empty and is
        // tried again.
        if (r && r->body.find("addrwrong") != std::string::npos) ready = r->body;
        return !ready.empty();
      },
      20s))
      << Log();
  answers.push_back(ready);

  // One table is connected and the other refused, so a command goes through both states. Just the
  // arrival of a reply matters here, as its text is searched later.
  for (const auto& [tableid, id] : {std::pair{"right", "n1"}, std::pair{"wrong", "n1"}}) {
    ::driver::RunRequest run;
    run.set_request(std::string("run-") + tableid);
    run.set_tableid(tableid);
    run.set_id(id);
    run.set_serialno("sn");
    run.set_command(R"({"ops":[{"param":"p","value":1}]})");
    ASSERT_TRUE(manager_.run.Send(run));
    auto reply = manager_.run.Await(run.request(), 15s);
    ASSERT_TRUE(reply);
    answers.push_back(reply->message());
  }
  ::driver::HttpProxyRequest debug;
  debug.set_request("dbg");
  debug.set_type("debugParse");
  debug.set_headers("{}");
  // The script logs a line and then throws, so output and error text both take part in the debug
  // answer.
  debug.set_data(R"({"topic":"t","payload":"x","javascript":)" +
                 Quote("function ParseHandle(t, p) { console.log('debug run'); throw 'bad'; }") +
                 "}");
  ASSERT_TRUE(manager_.http_proxy.Send(debug));
  auto debugged = manager_.http_proxy.Await("dbg", 20s);
  ASSERT_TRUE(debugged);
  answers.push_back(debugged->data());

  // A script cannot read the configuration (with the bus password) through require.
  for (const std::string& path :
       {dir_.File("config"), std::string("../config"), std::string("./ok")}) {
    ::driver::HttpProxyRequest read;
    read.set_request("read-" + path);
    read.set_type("debugParse");
    read.set_headers("{}");
    // The inner Quote makes the path a string literal in the script, the outer one makes the
    // script a JSON string. Whatever require returns ends up in the point's id, and so in the
    // answer.
    read.set_data(R"({"topic":"t","payload":"x","javascript":)" +
                  Quote("function ParseHandle(t, p) { return [{id: JSON.stringify(require(" +
                        Quote(path) + "))}]; }") +
                  "}");
    ASSERT_TRUE(manager_.http_proxy.Send(read));
    auto got = manager_.http_proxy.Await(read.request(), 20s);
    ASSERT_TRUE(got);
    answers.push_back(got->data());
    // The control case: a module that does load shows that the refusal of the other two paths is
    // not just require failing for everything.
    if (path == "./ok") {
      EXPECT_NE(got->data().find("module ok"), std::string::npos) << got->data();
    } else {
      EXPECT_NE(got->data().find("Cannot find module"), std::string::npos) << got->data();
    }
  }

  driver_->Signal(SIGTERM);
  auto r = driver_->Wait(std::chrono::seconds(20));
  driver_.reset();
  EXPECT_EQ(r.exit_status, 0);
  // Taken after the process has ended, so the records written while stopping are searched as well.
  const std::string everything = r.out + r.err;
  // Makes sure the configuration really was printed; without that record the search for secrets
  // could pass for want of anything to find.
  EXPECT_NE(everything.find("服务启动,配置="), std::string::npos);
  for (const char* secret : kSecrets) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in the log";
    for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
  }
  // The device broker's log is searched too, by the common beginning of the valid device password.
  EXPECT_EQ(locked.Log().find("DeviceSecret"), std::string::npos);
}

}  // namespace
