/*
 * Chooses the bus backend from the configured type and supplies the split and join helpers for
 * addresses. CheckConfig and NewMQ both normalise the type through TypeOf, but only NewMQ builds a
 * client. The two branch lists have to stay in step, or a type would pass one and be refused by
 * the other.
 */
#include "sdk/conn/mq/mq.h"

#include <algorithm>
#include <cctype>

#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/rabbit.h"

namespace sdk::conn::mq {

std::vector<std::string> SplitN(std::string_view text, char sep, int count) {
  std::vector<std::string> parts;
  if (count == 0) return parts;
  size_t start = 0;
  while (true) {
    // One slot is left, so the rest goes in unsplit: "a/b/c" with count 2 gives "a" and "b/c". A
    // negative count never gets here.
    if (count > 0 && static_cast<int>(parts.size()) == count - 1) {
      parts.emplace_back(text.substr(start));
      break;
    }
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      // Reached for empty text too, which gives one empty part; a trailing separator likewise ends
      // in an empty part.
      parts.emplace_back(text.substr(start));
      break;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {

std::string TypeOf(const Config& config) {
  std::string type = config.Type;
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return type;
}

}  // namespace

errors::Error CheckConfig(const Config& config) {
  const std::string type = TypeOf(config);
  if (type == "MQTT") return CheckMQTTSettings(config.MQTT);
  if (type == "KAFKA") return CheckKafkaSettings(config.Kafka);
  if (type == "RABBIT") return errors::Error();
  return errors::New("未知mq类型");
}

errors::Result<Bus> NewMQ(const Config& config) {
  const std::string type = TypeOf(config);
  if (type == "MQTT") {
    // Store-and-forward needs the broker's word that a publish arrived.
    MQTTConfig mqtt = config.MQTT;
    // Set on a copy, as the caller's config is const; a non-empty spool directory turns it on.
    mqtt.Acknowledged = !config.Spool.Dir.empty();
    return NewMQTTClient(mqtt);
  }
  if (type == "KAFKA") return NewKafkaClient(config.Kafka);
  if (type == "RABBIT") return NewRabbitClient(config.Rabbit);
  return errors::New("未知mq类型");
}

}  // namespace sdk::conn::mq
