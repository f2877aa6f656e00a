#pragma once

// For the loader tests: module callbacks that fail the test if a loader runs
// any of them.

#include <gtest/gtest.h>

#include <cstdint>

#include "kq5dlls.h"

namespace corvane::testing {

class NeverCalledCallbacks final : public ModuleLoadCallbacks {
 public:
  void on_client_module(std::uintptr_t) const override { ADD_FAILURE() << "on_client_module"; }
  void on_server_module(const ResolvedModule&) const override { ADD_FAILURE() << "on_server_module"; }
  void on_engine_module(const ResolvedModule&) const override { ADD_FAILURE() << "on_engine_module"; }
};

}  // namespace corvane::testing
