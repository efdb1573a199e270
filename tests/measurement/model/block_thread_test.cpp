#include "varnel/measurement/model/block_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/prctl.h>

#include <string>

namespace varnel {
namespace {

TEST(BlockThread, NamedWithItsTimerSlackLowered) {
  std::string name;
  long slack = -1;
  BlockThread thread("udp-train-with-a-long-name", [&] {
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name = buffer;
    slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  });
  thread.Join();
  EXPECT_EQ(name, "udp-train-with-");
  EXPECT_EQ(slack, 1);
}

}  // namespace
}  // namespace varnel
