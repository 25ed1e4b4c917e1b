#pragma once
// News from one link's worker for an event-driven JavaScript side: state
// changes, failures and the end, queued in order, plus counters. The worker
// reports; the JavaScript side is woken through `notify` (once per burst is
// enough: it takes everything queued) and reads the counters when asked.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/addresses.h"

namespace tolvane::worker {

enum class LinkState : std::uint8_t { Connecting, Connected, Disconnected };

// Stable codes of the failures a link reports.
inline constexpr const char* kErrCertRejected = "ERR_TOLVANE_CERT_REJECTED";
inline constexpr const char* kErrConnect = "ERR_TOLVANE_CONNECT";
inline constexpr const char* kErrEndpoint = "ERR_TOLVANE_ENDPOINT";
inline constexpr const char* kErrRegister = "ERR_TOLVANE_REGISTER";

inline constexpr const char* kErrUnauthorized = "ERR_TOLVANE_UNAUTHORIZED";
inline constexpr const char* kErrForbidden = "ERR_TOLVANE_FORBIDDEN";
inline constexpr const char* kErrHostUnknown = "ERR_TOLVANE_HOST_UNKNOWN";
inline constexpr const char* kErrUrl = "ERR_TOLVANE_URL";

// A failed connect's code, and whether trying again the same way can ever
// succeed (a refused pin or token, a name that does not exist cannot).
struct ConnectFailureClass {
  const char* code;
  bool permanent;
};
ConnectFailureClass classifyConnectFailure(const std::string& description);

struct LinkEvent {
  enum class Kind : std::uint8_t { Status, Failure, Closed, Log };
  Kind kind = Kind::Status;
  LinkState state = LinkState::Connecting;  // Status
  std::uint32_t attempt = 0;                // Status: the attempt it belongs to
  std::optional<Ipv4Address> ip;            // Status Connected: the address assigned
  std::string code;                         // Failure; Log: the level ("error", "warn", ...)
  bool permanent = false;                   // Failure: retrying the same way cannot succeed
  std::string message;                      // Failure: the description; Status: why a session ended; Log
  // Received frames queued before this event; they are delivered first.
  std::uint64_t framesBefore = std::numeric_limits<std::uint64_t>::max();
};

// Kept by the worker, read from any thread.
struct LinkCounters {
  std::atomic<std::uint64_t> datagramsSent{0};
  std::atomic<std::uint64_t> datagramsReceived{0};
  std::atomic<std::uint64_t> incompleteFramesDropped{0};
  std::atomic<std::uint64_t> reconnections{0};  // attempts after the first
  // Lost datagrams the transport sent again, those it gave up on, and
  // repairs whose first copy arrived after all (the peer got it twice).
  std::atomic<std::uint64_t> datagramsRepaired{0};
  std::atomic<std::uint64_t> repairsGivenUp{0};
  std::atomic<std::uint64_t> repairDuplicates{0};
  // In-order delivery per flow (the "order" extension), over the link's
  // sessions: gaps given up on after their hold time or for the bound on
  // held frames, duplicates dropped, and the frames held now.
  std::atomic<std::uint64_t> orderGapsPassedAfterHold{0};
  std::atomic<std::uint64_t> orderGapsPassedForBound{0};
  std::atomic<std::uint64_t> orderDuplicatesDropped{0};
  std::atomic<std::uint64_t> orderHeldFrames{0};
  std::atomic<bool> orderAgreed{false};  // the current (or last) session agreed to it
  // The session's outgoing queues: the fair queue in front of the transport
  // (datagrams, bytes, when its oldest head came on the steady clock in
  // nanoseconds, negative when empty), what it dropped by cause over all
  // sessions, and the transport's own queue.
  std::atomic<std::uint64_t> fairQueueDatagrams{0};
  std::atomic<std::uint64_t> fairQueueBytes{0};
  std::atomic<std::int64_t> fairQueueOldestHeadNs{-1};
  std::atomic<std::uint64_t> fairQueueTrimmed{0};
  std::atomic<std::uint64_t> fairQueueStale{0};
  std::atomic<std::uint64_t> fairQueueOverflow{0};
  std::atomic<std::uint64_t> transportQueueDatagrams{0};
  // The current session's estimates in nanoseconds; negative without a session.
  std::atomic<std::int64_t> smoothedRttNs{-1};
  std::atomic<std::int64_t> minRttNs{-1};
  std::atomic<std::int64_t> rttVariationNs{-1};

  void clearRtt() {
    smoothedRttNs.store(-1);
    minRttNs.store(-1);
    rttVariationNs.store(-1);
  }
};

class LinkEvents {
 public:
  using Hook = std::function<void()>;
  // `notify` runs on the worker's thread after news is queued; `finished`
  // once, after the last news.
  explicit LinkEvents(Hook notify = {}, Hook finished = {});

  // ---- worker thread; `framesBefore` is the inbound queue's push count ----
  void attemptStarted(std::uint32_t attempt, std::uint64_t framesBefore);
  // Reported once while it stays the same: a retry that fails the same way
  // is no news. A session that comes up clears the memory.
  void failed(std::string code, std::string message, std::uint64_t framesBefore, bool permanent = false);
  void sessionUp();
  void registered(std::optional<Ipv4Address> ip, std::uint64_t framesBefore);
  void sessionEnded(std::string reason, std::uint64_t framesBefore);
  // The worker has stopped: the last news. Runs `finished` afterwards.
  void closed();

  // A log record of the worker's thread as news instead of a line on
  // standard error, while the JavaScript side takes them; false otherwise.
  bool divertLog(std::string_view level, std::string_view message);

  // ---- any thread ----
  std::vector<LinkEvent> take();
  // Whether the JavaScript side takes the worker's log records itself.
  // Until it first says so, records are held; the first answer false hands
  // them back (level, message), to be printed as they would have been.
  std::vector<std::pair<std::string, std::string>> takeLogs(bool take);
  LinkCounters counters;

 private:
  void setState(LinkState state, std::string reason, std::optional<Ipv4Address> ip, std::uint64_t framesBefore);
  void push(LinkEvent event);
  void pushLog(std::string_view level, std::string_view message);

  Hook notify_;
  Hook finished_;
  std::mutex mutex_;
  std::vector<LinkEvent> queued_;
  enum class LogRoute : std::uint8_t { Undecided, JavaScript, StandardError };
  std::mutex logMutex_;
  LogRoute logRoute_ = LogRoute::Undecided;
  std::vector<std::pair<std::string, std::string>> heldLogs_;
  // Worker thread only.
  LinkState state_ = LinkState::Connecting;
  std::uint32_t attempt_ = 0;
  std::optional<std::pair<std::string, std::string>> lastFailure_;
};

}  // namespace tolvane::worker
