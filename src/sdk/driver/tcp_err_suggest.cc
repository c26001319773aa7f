/*
 * Sorts a network error into a class by searching its text, then by looking for an end-of-file
 * cause, and wraps it with a hint for the operator. The first match wins, so a text with both
 * "timeout" and "connection refused" is a TIMEOUT. The MODBUS classes are never returned here.
 */
#include "sdk/driver/tcp_err_suggest.h"

#include <string>

#include "logger/log_error.h"

namespace sdk::driver {
namespace {

// The search is case-sensitive and finds a part anywhere in the text.
bool ContainsAny(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::pair<ErrorType, errors::Error> TcpClientErrSuggest(const errors::Error& err) {
  const std::string text = err.Text();
  if (text.find("timeout") != std::string::npos) {
    return {TIMEOUT, logger::NewErrorFocusNotice(
                         "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够("
                         "降低采集频率)",
                         err)};
  }
  // The first three are the Windows socket wordings, the last the Unix one.
  if (ContainsAny(text, {"An established connection was aborted by the software in your host "
                         "machine",
                         "An existing connection was forcibly closed by the remote host",
                         "No connection could be made because the target machine actively "
                         "refused it",
                         "connection refused"})) {
    return {CONNECTION_FAIELD,
            logger::NewErrorFocusNotice("检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放",
                                        err)};
  }
  if (ContainsAny(
          text, {"broken pipe", "use of closed network connection", "connection reset by peer"})) {
    return {CONNECTION_CLOSED,
            logger::NewErrorFocusNotice("检查服务端设备是否超过了最大连接数", err)};
  }
  // End of file is recognised by error identity, not by wording.
  if (err.Is(errors::ErrEOF()) || err.Is(errors::ErrUnexpectedEOF())) {
    return {CONNECTION_EOF, logger::NewErrorFocusNotice("检查服务端设备是否关闭了连接", err)};
  }
  return {UNKONWN, err};
}

}  // namespace sdk::driver
