#pragma once
// The demo tools' MQTT connection: libmosquitto with its own network thread.

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tools {

// Connects to HOST:PORT (port 1883 when left out) and starts the network thread; a broker
// that cannot be reached ends the tool `program` with status 1. Call mosquitto_lib_init first.
inline mosquitto* Connect(const std::string& address, void* userdata,
                          void (*on_connect)(mosquitto*, void*, int),
                          void (*on_message)(mosquitto*, void*, const mosquitto_message*),
                          const char* program) {
  const auto colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const int port = colon == std::string::npos ? 1883 : std::stoi(address.substr(colon + 1));
  mosquitto* m = mosquitto_new(nullptr, true, userdata);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_message_callback_set(m, on_message);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(m, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "%s: cannot connect to %s\n", program, address.c_str());
    std::exit(1);
  }
  return m;
}

// The levels of a topic, by the library.
inline std::vector<std::string> TopicLevels(const char* topic) {
  char** levels = nullptr;
  int count = 0;
  std::vector<std::string> out;
  if (mosquitto_sub_topic_tokenise(topic, &levels, &count) != MOSQ_ERR_SUCCESS) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(levels[i] != nullptr ? levels[i] : "");
  mosquitto_sub_topic_tokens_free(&levels, count);
  return out;
}

}  // namespace tools
