// Two hosts of the e2e tests linked as computers: `there` served on loopback with a fixed
// token, `here` following it as "box".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "host_fixture.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"

namespace vok_host::testing {

// Serves `there` on a loopback port and points `followed` at it as "box"; returns once the
// link has said hello and answers.
inline vok_server::serve::ClientServer serve_as_box(HostFixture& there,
                                                    vok_interact::links::Links& followed,
                                                    std::string_view token) {
  namespace links = vok_interact::links;
  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
  EXPECT_TRUE(listener);
  vok_server::serve::ServeOptions options;
  options.host = there.served;
  options.check = vok_server::serve::FixedToken{std::string(token)};
  auto started = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
  EXPECT_TRUE(started) << started.error().message();
  followed.set({links::Endpoint{.id = "box",
                                .address = "http://127.0.0.1:" + std::to_string(started->port()),
                                .token = std::string(token)}});
  for (int i = 0;
       i < 500 && !(followed.runtime_id("box") && followed.state("box") == links::State::Ok); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(followed.runtime_id("box"));
  return std::move(*started);
}

}  // namespace vok_host::testing
