/*
 * Renders the service's counters and the caller's gauges as Prometheus text, one metric family
 * after another. The counters are atomics read one by one while other threads may add to them, and
 * MetricsText appends each line to the string returned. The refusal family is produced by a loop
 * over the enumeration, with refusalName giving each label.
 */
#include "metrics.h"

// Has no default, so a compiler with switch warnings on can point out an enumerator without a
// case. The strings are label values, and queries depend on their spelling.
std::string_view refusalName(Refusal r) {
  switch (r) {
    case Refusal::tokenRateLimited: return "token_rate_limited";
    case Refusal::sessionCap: return "session_cap";
    case Refusal::waitingCap: return "waiting_cap";
    case Refusal::badToken: return "bad_token";
    case Refusal::presenterTaken: return "presenter_taken";
    case Refusal::unknownSession: return "unknown_session";
    case Refusal::badOrigin: return "bad_origin";
    case Refusal::phoneClaimed: return "phone_claimed";
    case Refusal::messageTooBig: return "message_too_big";
    case Refusal::commandRateLimited: return "command_rate_limited";
    case Refusal::unknownCommand: return "unknown_command";
    case Refusal::noPresenter: return "no_presenter";
    case Refusal::badMessage: return "bad_message";
    case Refusal::requestTooLarge: return "request_too_large";
    case Refusal::badRequest: return "bad_request";
    case Refusal::badWebSocketKey: return "bad_websocket_key";
    case Refusal::timeout: return "timeout";
    case Refusal::slowPeer: return "slow_peer";
    case Refusal::connectionCap: return "connection_cap";
    case Refusal::internalError: return "internal_error";
    case Refusal::storeUnavailable: return "store_unavailable";
    case Refusal::presenterBusy: return "presenter_busy";
    case Refusal::lateCommand: return "late_command";
    case Refusal::ackTimeout: return "ack_timeout";
    case Refusal::serviceStopping: return "service_stopping";
  }
  // A switch over an enum class does not stop other values from being passed; they end here.
  return "unknown";
}

std::string Metrics::render(const Gauges& g) const {
  std::string out;
  // Holds a reference to out, so out must be declared first and outlive it.
  MetricsText text{out};
  text.line("# HELP clicker_sessions Pairing sessions by state.");
  text.line("# TYPE clicker_sessions gauge");
  text.sample("clicker_sessions{state=\"waiting\"}", g.sessionsWaiting);
  text.sample("clicker_sessions{state=\"paired\"}", g.sessionsPaired);
  text.line("# HELP clicker_phones Phones connected and admitted to a session.");
  text.line("# TYPE clicker_phones gauge");
  text.sample("clicker_phones", g.phones);
  text.line("# HELP clicker_tokens_issued_total Pairing tokens issued.");
  text.line("# TYPE clicker_tokens_issued_total counter");
  // Relaxed order is enough, as no other data is read on the strength of this value.
  text.sample("clicker_tokens_issued_total", tokensIssued_.load(std::memory_order_relaxed));
  text.line("# HELP clicker_commands_relayed_total Commands written to a presenter.");
  text.line("# TYPE clicker_commands_relayed_total counter");
  text.sample("clicker_commands_relayed_total",
              commandsRelayed_.load(std::memory_order_relaxed));
  text.line("# HELP clicker_commands_taken_total Relayed commands that the PC proved it pressed.");
  text.line("# TYPE clicker_commands_taken_total counter");
  // Taken and unconfirmed can overlap, because a command may be proved after its timeout. Of 10
  // relayed, 8 proved in time, 1 late and 1 never give 9 taken and 2 unconfirmed.
  text.sample("clicker_commands_taken_total", commandsTaken_.load(std::memory_order_relaxed));
  text.line("# HELP clicker_commands_unconfirmed_total Relayed commands not proved within the answer timeout.");
  text.line("# TYPE clicker_commands_unconfirmed_total counter");
  text.sample("clicker_commands_unconfirmed_total",
              commandsUnconfirmed_.load(std::memory_order_relaxed));
  text.line("# HELP clicker_refusals_total Requests, connections and messages refused, by reason.");
  text.line("# TYPE clicker_refusals_total counter");
  // kRefusalCount is derived from serviceStopping, so an enumerator added after that one would be
  // left out of this loop and of the array unless the constant changes too.
  for (std::size_t i = 0; i < kRefusalCount; ++i) {
    // For index 0 with a count of 3 the line reads
    // clicker_refusals_total{reason="token_rate_limited"} 3. The names hold no quotes or
    // backslashes, so they need no escaping.
    std::string name = "clicker_refusals_total{reason=\"";
    name += refusalName(static_cast<Refusal>(i));
    name += "\"}";
    text.sample(name, refusals_[i].load(std::memory_order_relaxed));
  }
  return out;
}
