// A test fixture for the configuration agent against a real nats-server;
// including it also releases the messaging library after the last test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <nats/nats.h>

#include "platform/process.h"
#include "talmw/cfglib/subscriber.h"
#include "talmw/cfglib/testing/testmanager.h"
#include "tools/testpeers/nats.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testpeers.h"

namespace cfglib::testing {

// A fixture on top of `Base` with nats-server on a free port, a configuration
// manager on it and a connection for the agent. Without nats-server the test
// is skipped (it fails in CI). The agent, when the test made one, goes first
// at the end, then the manager, the connection and the server.
template <typename Base>
class AgentFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    REQUIRE_PEER(platform::HaveProgram("nats-server"), "nats-server");
    server_ = std::make_unique<testpeers::NatsServer>();
    ASSERT_TRUE(server_->ok());
    manager_ = std::make_unique<CfgManager>(server_->Url());
    ASSERT_TRUE(manager_->ok());
    ASSERT_EQ(natsConnection_ConnectTo(&conn_, server_->Url().c_str()), NATS_OK);
  }
  void TearDown() override {
    agent_.reset();
    manager_.reset();
    natsConnection_Destroy(conn_);
    server_.reset();
    Base::TearDown();
  }

  std::unique_ptr<testpeers::NatsServer> server_;
  std::unique_ptr<CfgManager> manager_;
  natsConnection* conn_ = nullptr;
  std::unique_ptr<Subscriber> agent_;
};

}  // namespace cfglib::testing
