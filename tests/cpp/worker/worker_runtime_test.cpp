#include "worker/worker_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <thread>

#include "protocol/log_capture.h"
#include "worker/fake_transport.h"
#include "worker/launch_queues.h"

namespace tolvane::worker {
namespace {

using namespace std::chrono_literals;
using testing::AttemptScript;

struct Client : testing::ClientLaunch {
  Client() : ClientLaunch("https://relay.example/") {}
};

TEST(WorkerRuntime, RunsTheSupervisorToTheEndAndReleasesTheQueues) {
  testing::LogCapture logs;
  Client client;
  auto transport = std::make_shared<testing::FakeTransport>();
  transport->script.push_back(AttemptScript::session([](testing::FakeSession& s) {
    s.deliver(Bytes{0x01, 'h', 'i'});
    s.deliver(Bytes{0x00, '{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 'A', 's', 's', 'i', 'g', 'n', 'e', 'd', '"', '}'});
  }));
  auto& outboundTx = client.outboundTx;
  // Lets go of the sender while the connect is under way, so the worker finds the outbound queue
  // disconnected once the session is up, and ends by itself.
  transport->script.front().onConnect = [&outboundTx] { outboundTx.release(); };

  EXPECT_TRUE(runWorkerRuntime(std::move(client.launch), transport, SupervisorTiming{1ms, 1h}));
  EXPECT_TRUE(transport->endpoints[0].expired());
  EXPECT_EQ(client.shared->connectionAttempts.load(), 1u);
  EXPECT_TRUE(client.shared->connected.load());
  Bytes frame;
  // The frame may or may not have been taken before the loop saw the queue
  // disconnected; either way the worker's end of the inbound queue is gone.
  while (client.inboundRx.tryReceive(frame) == TryReceive::Item) {
  }
  EXPECT_EQ(client.inboundRx.tryReceive(frame), TryReceive::Disconnected);
}

TEST(WorkerRuntime, UnusableHashEndsAtOnce) {
  testing::LogCapture logs;
  Client client;
  client.launch.certHash = "";
  auto transport = std::make_shared<testing::FakeTransport>();
  // True here as well, so the return value does not tell an unusable hash from a normal end; the
  // log record and the attempt count of 0 do.
  EXPECT_TRUE(runWorkerRuntime(std::move(client.launch), transport));
  EXPECT_TRUE(logs.contains(testing::error("[WebTransport] Hash must be 32 bytes, got 0 bytes")));
  EXPECT_EQ(client.shared->connectionAttempts.load(), 0u);
  EXPECT_FALSE(client.outboundTx.send(Bytes{0x01}));
}

// close() from the JavaScript thread while the relay does not answer: the
// runtime ends without waiting for the handshake's time-out, and the
// abandoned connect is freed with it instead of run out.
TEST(WorkerRuntime, ShutdownFromAnotherThreadAbandonsAConnectInProgress) {
  testing::LogCapture logs;
  Client client;
  client.launch.stopAtOnce = true;
  std::atomic<bool> dialling{false};
  auto transport = std::make_shared<testing::FakeTransport>();
  transport->script.push_back(AttemptScript::connectHangs(20s));
  transport->script.front().onConnect = [&dialling] { dialling.store(true); };
  std::thread closer([&] {
    while (!dialling.load()) std::this_thread::sleep_for(1ms);
    client.shared->shutdownRequested.exchange(true);
    client.outboundTx.wake();
  });
  // Short back-off "seconds": without the abandon the worker would still
  // end soon after the connect's time-out, and the checks below say so.
  EXPECT_TRUE(runWorkerRuntime(std::move(client.launch), transport, SupervisorTiming{1ms, 1h}));
  closer.join();
  EXPECT_EQ(transport->connectsFinished, 0);
  EXPECT_TRUE(transport->endpoints[0].expired()) << "freed with the runtime";
  EXPECT_FALSE(client.outboundTx.send(Bytes{0x01}));
}

}  // namespace
}  // namespace tolvane::worker

namespace tolvane::worker {
namespace {

// A client left alive through the exit, seen from a late exit handler.
Client* exitClient = nullptr;

// Anything but Disconnected counts as still running, a queued frame included; the scripted session
// therefore delivers none. Writes to stderr, which is the stream a death test matches.
void reportWhetherTheWorkerUnwound() {
  Bytes frame;
  std::fputs(exitClient->inboundRx.tryReceive(frame) == TryReceive::Disconnected ? "worker unwound\n" : "worker still running\n",
             stderr);
}

[[noreturn]] void exitWhileASessionIsUp() {
  // Registered before the worker starts, so it runs after the workers'
  // own exit handler.
  std::atexit(reportWhetherTheWorkerUnwound);
  // Never deleted, so the exit handler can still read its queue.
  exitClient = new Client();
  auto& client = *exitClient;
  auto transport = std::make_shared<testing::FakeTransport>();
  // The session receives nothing, so the wait below relies on connected being set without an
  // Assigned message.
  transport->script.push_back(AttemptScript::session([](testing::FakeSession&) {}));
  // Capturing locals by reference in a detached thread works here because this function never
  // returns: std::exit does not unwind the stack, so transport stays alive.
  std::thread([&] { runWorkerRuntime(std::move(client.launch), transport, SupervisorTiming{1ms, 1h}); }).detach();
  while (!client.shared->connected.load()) std::this_thread::sleep_for(1ms);
  std::exit(0);
}

TEST(WorkerRuntimeExit, ProcessExitStopsLiveWorkersBeforeLibrariesAreTornDown) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileASessionIsUp(), ::testing::ExitedWithCode(0), "worker unwound");
}

}  // namespace
}  // namespace tolvane::worker
