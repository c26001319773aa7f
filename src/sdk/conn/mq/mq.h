#pragma once
// The platform bus behind one interface. An address is always a list of topic parts; each
// backend turns the parts into its own addressing and splits received addresses back.
//
// Threading: Publish, Consume and UnSubscription may be called from any thread at any time,
// including from a handler or a connection observer: every backend runs handlers and
// observers on threads of its own, never on a thread its library needs to make progress, and
// holds no lock of its own while they run. A handler that blocks holds up later messages of
// its subscription only (MQTT: of the bus), and consumed messages wait in a bounded list.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "logger/context.h"
#include "sdk/conn/mq/config.h"

namespace sdk::conn::mq {

class MQ;

// Connection-state observer: Connect after every successful (re)connection, Lost after every
// loss. An error from either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual errors::Error Connect(MQ& mq) = 0;
  virtual errors::Error Lost(MQ& mq) = 0;
};

// Receiver of consumed messages: the backend's own address, that address split into at most
// the split count given to Consume, and the payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  MQ() = default;
  MQ(const MQ&) = delete;
  MQ& operator=(const MQ&) = delete;

  virtual void Callback(std::shared_ptr<mq::Callback> callback) = 0;
  virtual errors::Error Consume(const logger::Context& ctx, const std::vector<std::string>& parts,
                                int split, Handler handler) = 0;
  virtual errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                                std::string_view payload) = 0;
  virtual errors::Error UnSubscription(const logger::Context& ctx,
                                       const std::vector<std::string>& parts) = 0;

  // The outcome of a publish that completes later.
  using Done = std::function<void(const errors::Error&)>;
  // Publish without a waiting thread: `done` gets the outcome once, at once or later on a
  // thread of the backend (it must not block). Safe on a network thread. A backend without a
  // publish of that shape waits here, as Publish does.
  virtual void PublishAsync(
      const logger::Context& ctx, const std::vector<std::string>& parts, std::string_view payload,
      Done done) {  // NOLINT(performance-unnecessary-value-param): overrides keep it
    done(Publish(ctx, parts, payload));
  }
};

// Closes the connection for good.
using Release = std::function<void()>;

struct Bus {
  std::unique_ptr<MQ> mq;
  Release release;
};

// Splits `text` at `sep`: a positive `count` gives at most that many parts (the last holds the
// rest), 0 gives none, a negative count gives all.
std::vector<std::string> SplitN(std::string_view text, char sep, int count);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The bus named by `config.Type` in any letter case: mqtt, kafka or rabbit; "未知mq类型"
// otherwise.
errors::Result<Bus> NewMQ(const Config& config);
// What NewMQ refuses before dialling anything: the type and the chosen backend's settings.
errors::Error CheckConfig(const Config& config);

}  // namespace sdk::conn::mq
