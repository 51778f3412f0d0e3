/*
 * Checks that wrapping an error keeps its cause findable and that texts are joined exactly.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Error, WrapKeepsCauseKindAndApiStatus) {
  Error api = Error::Api(401, "refresh token revoked");
  EXPECT_EQ(api.Text(), "api 401: refresh token revoked");

  Error wrapped = Error::Wrap("服务端绑定失败", api);
  EXPECT_EQ(wrapped.Text(), "服务端绑定失败: api 401: refresh token revoked");
  EXPECT_TRUE(wrapped.Is(ErrorKind::Api));
  EXPECT_FALSE(wrapped.Is(ErrorKind::NotFound));
  EXPECT_EQ(wrapped.ApiStatus(), 401);
  EXPECT_EQ(wrapped.ApiMessage(), "refresh token revoked");

  Error missing("open x: no such file", ErrorKind::NotFound);
  // The wrapper itself is Generic, so NotFound can be found only through the attached cause. With
  // no API error in the chain, the status is 0 and the message empty.
  Error told = Error::WithCause("读取 x 失败(Agent 未安装或未运行?): " + missing.Text(), missing);
  EXPECT_TRUE(told.Is(ErrorKind::NotFound));
  EXPECT_EQ(told.ApiStatus(), 0);
  EXPECT_EQ(told.ApiMessage(), "");
}

TEST(Error, EmptyApiMessageEndsAfterColonAndSpace) {
  EXPECT_EQ(Error::Api(500, "").Text(), "api 500: ");
}

}  // namespace
}  // namespace corvane
