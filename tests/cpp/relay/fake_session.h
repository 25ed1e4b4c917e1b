#pragma once
// The shared fake session as the relay's tests open it: on the io_context
// the test polls, refusing sends as the real transport does and handing
// arrivals over from its hook, as the real transport does.
#include <asio/io_context.hpp>
#include <string>
#include <string_view>

#include "support/fake_session.h"

namespace tolvane::relay::testing {

class FakeSession : public tolvane::testing::FakeSession {
 public:
  explicit FakeSession(asio::io_context& context, std::uint16_t peerPort = 50000,
                       std::string_view peerAddress = "127.0.0.1")
      : tolvane::testing::FakeSession(context.get_executor(), Options{.refusesLikeTransport = true,
                                                                      .offersArrivalHook = true,
                                                                      .peerPort = peerPort,
                                                                      .peerAddress = std::string(peerAddress)}) {}
};

}  // namespace tolvane::relay::testing
