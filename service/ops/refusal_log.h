// Every refusal of the service is counted in /metrics and logged; this is
// the one place that does both. A flood of refusals must not become a flood
// of log lines, so each kind of refusal (its event and reason) is logged
// once per `interval`: the first one with its fields at once, the others of
// that interval as one line with their count when it is over:
//   ... command_refused reason=unknown_command session=1a2b3c4d
//   ... command_refused reason=unknown_command repeated=731115
// Safe to call from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.h"
#include "event_log.h"
#include "metrics.h"

class RefusalLog {
 public:
  RefusalLog(const Clock& clock, Metrics& metrics, Clock::duration interval)
      : clock_(clock), metrics_(metrics), interval_(interval) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Counts `why` and logs `event` with `fields`, or counts the line as
  // repeated when one of the same event and "reason" field went out less
  // than an interval ago.
  void refuse(Refusal why, std::string_view event, std::initializer_list<LogField> fields);

  // Writes the count of the refusals held back in every interval that is
  // over. Called now and then, so that the count of the last burst is not
  // held back until the next refusal of its kind.
  void flush();

  Metrics& metrics() { return metrics_; }

 private:
  struct Burst {
    Clock::time_point start;     // when the line with fields went out
    std::size_t repeated = 0;    // held back since
  };
  void report(const std::string& key, const Burst& b);

  const Clock& clock_;
  Metrics& metrics_;
  Clock::duration interval_;
  std::mutex mutex_;  // guards bursts_
  std::map<std::string, Burst> bursts_;  // by "event reason"; a few dozen kinds at most
};
