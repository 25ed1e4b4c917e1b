#pragma once
// Whether a thread that has run out of work should poll a while before it
// sleeps. Waking a sleeping thread costs tens of microseconds a hop (more in
// a virtual machine, whose idle processor has to be woken too), which is most
// of a round trip on a fast path; polling pays only when the next piece of
// work usually comes within the window. So the advisor watches the gaps: after
// a run of short ones (a request answered quickly, a frame echoed) it says
// spin; long gaps (an idle link, a steady stream a few milliseconds apart)
// soon make it say sleep, so an idle thread never burns its processor.
#include <algorithm>
#include <chrono>

namespace tolvane {

class SpinAdvisor {
 public:
  explicit SpinAdvisor(std::chrono::nanoseconds window) : window_(window) {}

  // How long to poll before sleeping now: zero or the window.
  std::chrono::nanoseconds spinFor() const {
    return score_ >= kSpinAt ? window_ : std::chrono::nanoseconds::zero();
  }

  // Work came `gap` after the thread ran out of it (polled or slept).
  void workArrivedAfter(std::chrono::nanoseconds gap) {
    score_ = gap <= window_ ? std::min(score_ + 1, kMaxScore) : std::max(score_ - kLongGapPenalty, 0);
  }

 private:
  // Four short gaps in a row start the polling; a long gap costs two, so one
  // hiccup in a quick exchange keeps it, a few slow ones end it.
  static constexpr int kSpinAt = 4;
  static constexpr int kMaxScore = 8;
  static constexpr int kLongGapPenalty = 2;

  std::chrono::nanoseconds window_;
  int score_ = 0;
};

}  // namespace tolvane
