/*
 * Runs TcpClientErrSuggest over a table of errors and checks the class, the advice and the text
 * that come back. A recognized error returns as a logger::LogError with a suggestion and the
 * notice focus, an unrecognized one carries no LogError, and the text is the same in both cases.
 */
#include "sdk/driver/tcp_err_suggest.h"

#include <gtest/gtest.h>

#include "logger/log_error.h"

namespace sdk::driver {
namespace {

TEST(TcpClientErrSuggest, ClassesInOrder) {
  struct Case {
    errors::Error err;
    ErrorType type;
    const char* suggest;  // nullptr: the error comes back unchanged
  };
  // End of input is recognized by the error value, even when wrapped with %w. The broken pipe row
  // also mentions a timeout and is expected as TIMEOUT.
  const Case cases[] = {
      {errors::New("dial tcp 10.0.0.1:502: i/o timeout"), TIMEOUT, "检查网络是否延时"},
      {errors::New("read tcp 1.2.3.4:5->6.7.8.9:10: read: connection reset by peer"),
       CONNECTION_CLOSED, "检查服务端设备是否超过了最大连接数"},
      {errors::New("dial tcp: connect: connection refused"), CONNECTION_FAIELD,
       "检查服务端设备是否开机"},
      {errors::ErrEOF(), CONNECTION_EOF, "检查服务端设备是否关闭了连接"},
      {errors::Errorf("reading frame: %w", errors::ErrUnexpectedEOF()), CONNECTION_EOF,
       "检查服务端设备是否关闭了连接"},
      {errors::New("write: broken pipe after timeout"), TIMEOUT, "检查网络是否延时"},
      {errors::New("dial tcp: connect: no route to host"), UNKONWN, nullptr},
      {errors::New("EOF"), UNKONWN, nullptr},  // the same text is not the end of input
  };
  for (const auto& c : cases) {
    auto [type, err] = TcpClientErrSuggest(c.err);
    EXPECT_EQ(type, c.type) << c.err.Text();
    EXPECT_EQ(err.Text(), c.err.Text());
    const auto* le = err.As<logger::LogError>();
    if (c.suggest == nullptr) {
      EXPECT_EQ(le, nullptr);
      continue;
    }
    ASSERT_NE(le, nullptr) << c.err.Text();
    // Searching backwards from position 0 makes this a prefix test, so more text may follow the
    // advice.
    EXPECT_EQ(le->Suggest.rfind(c.suggest, 0), 0u) << le->Suggest;
    EXPECT_EQ(le->Focus, logger::FocusNotice);
  }
}

}  // namespace
}  // namespace sdk::driver
