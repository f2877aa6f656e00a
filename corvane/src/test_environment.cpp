// The test processes of this library log into a capturing host sink,
// installed once per process.

#include <gtest/gtest.h>

#include "velloc/testing/captured_log.h"
#include "velloc/tslog.h"

namespace {

class HostSinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(velloc::tslog::install_log_sink(velloc::testing::CapturedLog::log_message(), 1));
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new HostSinkEnvironment);

}  // namespace
