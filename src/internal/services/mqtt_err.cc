#include "internal/services/mqtt_err.h"

#include "logger/context_values.h"
#include "logger/log_error.h"
#include "logger/logger.h"
#include "sdk/driver/tcp_err_suggest.h"

namespace internal::services {

std::tuple<std::int64_t, std::string, errors::Error> MqttErrSuggest(const errors::Error& err) {
  const std::string text = err.Text();
  if (text.find("connect: connection refused") != std::string::npos) {
    return {101, "服务端地址无法连接",
            logger::NewErrorFocusNotice("检查服务端地址和端口是否正确,防火墙端口是否开放", err)};
  }
  if (text.find("bad user name or password") != std::string::npos ||
      text.find("not Authorized") != std::string::npos) {
    return {102, "用户名或密码错误",
            logger::NewErrorFocusNotice("检查用户名和密码是否配置正确", err)};
  }
  auto [code, classified] = sdk::driver::TcpClientErrSuggest(err);
  return {code, std::string(), classified};
}

void LogDetailError(const logger::Context& ctx, const errors::Error& err,
                    std::string_view description) {
  auto [code, text, classified] = MqttErrSuggest(err);
  auto log = logger::WithContext(logger::NewErrorContext(ctx, classified));
  log.Errorln(text.empty() ? description : std::string_view(text));
}

}  // namespace internal::services
