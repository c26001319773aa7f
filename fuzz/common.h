#pragma once
// Pieces the fuzz targets share: the input split in two at the first NUL, and a platform bus
// that takes every publish and keeps nothing.

#include <string_view>
#include <utility>

#include "sdk/conn/mq/mq.h"

namespace fuzz {

inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, at), text.substr(at + 1)};
}

class NullBus : public sdk::conn::mq::MQ {
 public:
  void Callback(std::shared_ptr<sdk::conn::mq::Callback>) override {}
  errors::Error Consume(const logger::Context&, const std::vector<std::string>&, int,
                        sdk::conn::mq::Handler) override {
    return errors::Error();
  }
  errors::Error Publish(const logger::Context&, const std::vector<std::string>&,
                        std::string_view) override {
    return errors::Error();
  }
  errors::Error UnSubscription(const logger::Context&, const std::vector<std::string>&) override {
    return errors::Error();
  }
};

}  // namespace fuzz
