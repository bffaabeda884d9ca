#pragma once
// A call made once on the next turn of the event loop, however often it is asked for before that
// turn comes: the changes that ask for it come in bursts, and the call reads them all at once.

#include <QObject>
#include <QTimer>

#include <functional>
#include <utility>

namespace kestrune {

class NextTurnCall {
 public:
  // A member of `owner`, whose going drops a call still waiting.
  NextTurnCall(QObject* owner, std::function<void()> call) : owner_(owner), call_(std::move(call)) {}
  NextTurnCall(const NextTurnCall&) = delete;
  NextTurnCall& operator=(const NextTurnCall&) = delete;

  void request() {
    if (queued_) return;
    queued_ = true;
    QTimer::singleShot(0, owner_, [this] {
      queued_ = false;
      call_();
    });
  }

 private:
  QObject* owner_;
  std::function<void()> call_;
  bool queued_ = false;
};

}  // namespace kestrune
