// The reference for the pipeline load test: the MQTT library used the straightforward way.
// Subscribes to a filter on one broker and publishes every message, as it is, to another.
//
//   pipeline-forwarder <from uri> <filter> <to uri> <topic prefix>

#include <mqtt/async_client.h>
#include <signal.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <from uri> <filter> <to uri> <topic prefix>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const std::string prefix = argv[4];
  mqtt::async_client to(argv[3], "", mqtt::create_options(MQTTVERSION_3_1_1, 65536));
  mqtt::async_client from(argv[1], "");
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  to.connect(opts)->wait();
  from.set_message_callback([&](mqtt::const_message_ptr m) {
    to.publish(prefix + m->get_topic(), m->get_payload_str().data(), m->get_payload_str().size(), 0,
               false);
  });
  from.connect(opts)->wait();
  from.subscribe(argv[2], 0)->wait();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  from.disconnect()->wait();
  to.disconnect()->wait();
  return 0;
}
