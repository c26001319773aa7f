// The references for the pipeline load test: an MQTT library used the straightforward way.
// Subscribes to a filter on one broker and publishes every message, as it is, to another.
//
//   pipeline-forwarder mosquitto|paho <from host:port> <filter> <to host:port> <topic prefix>
//
// mosquitto: two clients with the library's own network threads, publishing from the message
// callback. paho: two asynchronous clients, publishing from the message callback.

#include <mosquitto.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Target {
  std::string host;
  int port;
};

Target Split(const std::string& hp) {
  auto colon = hp.rfind(':');
  return {hp.substr(0, colon), std::stoi(hp.substr(colon + 1))};
}

// Passed as the user data of both clients. It lives on RunMosquitto's stack, so the network
// threads must have ended before that function returns.
struct MosquittoForwarder {
  mosquitto* from = nullptr;
  mosquitto* to = nullptr;
  std::string prefix;
  std::string filter;
};

void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* f = static_cast<MosquittoForwarder*>(obj);
  // Joined with no separator: "data/" and "dev/3" give "data/dev/3", so the prefix must bring its
  // own slash.
  const std::string topic = f->prefix + m->topic;
  mosquitto_publish(f->to, nullptr, topic.c_str(), m->payloadlen, m->payload, 0, false);
}

void OnConnect(mosquitto* m, void* obj, int rc) {
  auto* f = static_cast<MosquittoForwarder*>(obj);
  // Subscribing here rather than once after connecting restores the subscription when the network
  // thread reconnects, since a clean session loses it.
  if (rc == 0 && m == f->from) mosquitto_subscribe(m, nullptr, f->filter.c_str(), 0);
}

int RunMosquitto(const Target& from, const std::string& filter, const Target& to,
                 const std::string& prefix, sigset_t& set) {
  mosquitto_lib_init();
  MosquittoForwarder f;
  f.prefix = prefix;
  f.filter = filter;
  f.to = mosquitto_new(nullptr, true, &f);
  f.from = mosquitto_new(nullptr, true, &f);
  mosquitto_connect_callback_set(f.from, &OnConnect);
  mosquitto_message_callback_set(f.from, &OnMessage);
  if (mosquitto_connect(f.to, to.host.c_str(), to.port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_connect(f.from, from.host.c_str(), from.port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  mosquitto_loop_start(f.to);
  mosquitto_loop_start(f.from);
  std::printf("ready\n");
  // Piped stdout is fully buffered; without the flush, the load test waiting for "ready" would not
  // see it.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  mosquitto_disconnect(f.from);
  mosquitto_disconnect(f.to);
  // With false, this joins the network thread, which ends only because of the disconnect above;
  // destroying comes after, when no callback can still run.
  mosquitto_loop_stop(f.from, false);
  mosquitto_loop_stop(f.to, false);
  mosquitto_destroy(f.from);
  mosquitto_destroy(f.to);
  mosquitto_lib_cleanup();
  return 0;
}

int RunPaho(const Target& from_t, const std::string& filter, const Target& to_t,
            const std::string& prefix, sigset_t& set) {
  auto uri = [](const Target& t) { return "tcp://" + t.host + ":" + std::to_string(t.port); };
  mqtt::async_client to(uri(to_t), "", mqtt::create_options(MQTTVERSION_3_1_1, 65536));
  mqtt::async_client from(uri(from_t), "");
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  // The publishing side is up before the source connects, so the first message already has
  // somewhere to go.
  to.connect(opts)->wait();
  from.set_message_callback([&](mqtt::const_message_ptr m) {
    const auto& payload = m->get_payload_ref();
    to.publish(prefix + m->get_topic(), payload.data(), payload.size(), 0, false);
  });
  from.connect(opts)->wait();
  from.subscribe(filter, 0)->wait();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  from.disconnect()->wait();
  to.disconnect()->wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s mosquitto|paho <from host:port> <filter> <to host:port> <prefix>\n",
                 argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before a library starts threads, which inherit the mask. Otherwise SIGTERM could end
  // the process by default instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const std::string lib = argv[1];
  if (lib == "mosquitto")
    return RunMosquitto(Split(argv[2]), argv[3], Split(argv[4]), argv[5], set);
  // Any name other than "mosquitto" ends up here.
  return RunPaho(Split(argv[2]), argv[3], Split(argv[4]), argv[5], set);
}
