#pragma once
// The RabbitMQ backend of the platform bus: topic parts joined with "." are the routing key on
// a topic exchange. The exchange (and for subscriptions the queue) come from the call context.

#include "sdk/conn/mq/mq.h"

namespace sdk::conn::mq {

// The broker URI, "amqp://user:password@host:port/vhost", with user, password and virtual host
// percent-encoded so that any character in them survives.
std::string DNS(const RabbitMQConfig& config);

// The call context with the exchange (or queue) the bus should use.
logger::Context WithExchange(const logger::Context& ctx, std::string exchange);
logger::Context WithQueue(const logger::Context& ctx, std::string queue);

// Connects and logs in; "创建AMQP客户端错误: …" on failure. A publish whose context names no
// exchange uses the `exchange` setting when it is set.
errors::Result<Bus> NewRabbitClient(const RabbitMQConfig& config);

}  // namespace sdk::conn::mq
