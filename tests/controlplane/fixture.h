#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "controlplane/client.h"
#include "support/fake_control_plane.h"
#include "support/test_ca.h"

namespace quelmaris::controlplane {

// A client talking to a fake control plane over real HTTPS, trusted through a test CA.
class ControlPlaneTest : public ::testing::Test {
 protected:
  ControlPlaneTest() : trust_(ca_), fake_(ca_) {
    auto made = Client::New(fake_.URL());
    if (!made) throw std::runtime_error(made.error().Text());
    client_.emplace(std::move(*made));
  }

  static Context ctx(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Context::Background().WithTimeout(timeout);
  }
  const Client& client() const { return *client_; }
  testsupport::FakeControlPlane& fake() { return fake_; }
  const testsupport::TestCA& ca() const { return ca_; }

  // The only request the client sent since the last call.
  testsupport::RecordedRequest onlyRequest() {
    auto requests = fake_.Requests();
    fake_.ClearRequests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? testsupport::RecordedRequest{} : requests.back();
  }

 private:
  testsupport::TestCA ca_;
  testsupport::ScopedTrust trust_;
  testsupport::FakeControlPlane fake_;
  std::optional<Client> client_;
};

}  // namespace quelmaris::controlplane
