/*
 * Passes notices between processes as rows of the store. Publish adds a row; Watch notes the
 * newest id and starts a thread that in each round arms a timer, sleeps until that timer or a
 * Publish on this object sets due_, hands on the rows past after_ and prunes old ones. mu_ guards
 * due_ alone; the handler and the reading position are set before the thread starts and belong to
 * it from then on.
 */
#include "server/notices.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orbivane::server {

namespace {

constexpr int kBatch = 100;

std::int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class PolledNotices final : public Notices {
 public:
  PolledNotices(Store& store, base::Clock& clock, Log& log, PolledNoticesOptions options)
      : store_(store), clock_(clock), log_(log), options_(options) {}

  ~PolledNotices() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    // run assigns timer_ without a lock, so it is touched here only after the join.
    timer_.cancel();
  }

  base::Result<void> Publish(const Notice& notice) override {
    auto id = store_.AddNotice(notice.kind, notice.subject, unixSeconds(clock_.wall_now()));
    if (!id) return base::fail(base::wrapf(id.error(), "publish notice: {}"));
    poke();  // our own watcher need not wait for its next round
    return {};
  }

  base::Result<void> Watch(Handler handler) override {
    if (thread_.joinable()) return base::fail(base::Error("notices are watched already"));
    auto last = store_.LastNoticeId();
    if (!last) return base::fail(base::wrapf(last.error(), "watch notices: {}"));
    // Rows up to this id count as old and are never handed on.
    after_ = *last;
    last_prune_ = clock_.now();
    handler_ = std::move(handler);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return {};
  }

 private:
  void poke() {
    std::lock_guard lock(mu_);
    due_ = true;
    cv_.notify_all();
  }

  // The rounds are timed by the clock; the work runs here, off the clock's thread,
  // because a poll may wait for the database.
  void run(std::stop_token stop) {
    for (;;) {
      timer_ = clock_.schedule(clock_.now() + options_.interval, [this] { poke(); });
      {
        std::unique_lock lock(mu_);
        // The result is the predicate's: a stop with due_ unset ends the thread, while a stop with
        // due_ set lets one more round run first. A poke during a poll leaves due_ set, so the
        // next wait returns at once.
        if (!cv_.wait(lock, stop, [&] { return due_; })) return;
        due_ = false;
      }
      poll();
      prune();
    }
  }

  void poll() {
    for (;;) {
      auto rows = store_.NoticesAfter(after_, kBatch);
      if (!rows) return failed(rows.error());
      recovered();
      for (const NoticeRow& row : *rows) {
        // Moved on before the handler is called, in keeping with delivery at most once.
        after_ = row.id;
        handler_(Notice{row.kind, row.subject});
      }
      // A full batch means that more may wait: 250 rows take reads of 100, 100 and 50, and exactly
      // 200 take a third, empty one.
      if (rows->size() < static_cast<std::size_t>(kBatch)) return;
    }
  }

  void prune() {
    const base::TimePoint t = clock_.now();
    // With the default keep of one minute, prunes are at least 15 s apart, so a row can outlive
    // keep. The spacing goes by clock_.now(), the age of rows by the wall time that Publish
    // stores.
    if (t - last_prune_ < options_.keep / 4) return;
    last_prune_ = t;
    const auto keep = std::chrono::duration_cast<std::chrono::seconds>(options_.keep).count();
    if (auto r = store_.DeleteNoticesBefore(unixSeconds(clock_.wall_now()) - keep); !r) failed(r.error());
  }

  // One line per run of failures, not one per round.
  void failed(const base::Error& err) {
    if (failing_) return;
    failing_ = true;
    log_.Info("notices: {} (trying again every round)", err.text());
  }
  void recovered() {
    if (!failing_) return;
    failing_ = false;
    log_.Info("notices: reading again");
  }

  Store& store_;
  base::Clock& clock_;
  Log& log_;
  const PolledNoticesOptions options_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool due_ = false;

  // Used by the watching thread only.
  Handler handler_;
  std::int64_t after_ = 0;
  base::TimePoint last_prune_{};
  bool failing_ = false;
  base::Timer timer_;

  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Notices> NewPolledNotices(Store& store, base::Clock& clock, Log& log,
                                          PolledNoticesOptions options) {
  return std::make_unique<PolledNotices>(store, clock, log, options);
}

}  // namespace orbivane::server
