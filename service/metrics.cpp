/*
 * Writes the counters and the gauges passed in as Prometheus text. The gauges come from the caller
 * at each scrape, while the totals are the object's own members. refusalName supplies the reason
 * label for the refusal samples, and the hub's log lines use it too.
 */
#include "metrics.h"

// The strings are label values: changing one starts a new time series and breaks queries on the
// old one.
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
    case Refusal::timeout: return "timeout";
    case Refusal::slowPeer: return "slow_peer";
    case Refusal::connectionCap: return "connection_cap";
    case Refusal::internalError: return "internal_error";
    case Refusal::storeUnavailable: return "store_unavailable";
  }
  // Keeps the label non-empty for a value that no case names.
  return "unknown";
}

std::string Metrics::render(const Gauges& g) const {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  // Gives one line such as clicker_phones 3. The format needs a line feed after each line, the
  // last included.
  auto sample = [&out](std::string_view name, std::uint64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  };
  line("# HELP clicker_sessions Pairing sessions by state.");
  line("# TYPE clicker_sessions gauge");
  // Both states belong to one metric, so they share the HELP and TYPE lines above and differ by
  // label.
  sample("clicker_sessions{state=\"waiting\"}", g.sessionsWaiting);
  sample("clicker_sessions{state=\"paired\"}", g.sessionsPaired);
  line("# HELP clicker_phones Phones connected and admitted to a session.");
  line("# TYPE clicker_phones gauge");
  sample("clicker_phones", g.phones);
  line("# HELP clicker_tokens_issued_total Pairing tokens issued.");
  line("# TYPE clicker_tokens_issued_total counter");
  sample("clicker_tokens_issued_total", tokensIssued_);
  line("# HELP clicker_commands_relayed_total Commands written to a presenter.");
  line("# TYPE clicker_commands_relayed_total counter");
  sample("clicker_commands_relayed_total", commandsRelayed_);
  line("# HELP clicker_refusals_total Requests, connections and messages refused, by reason.");
  line("# TYPE clicker_refusals_total counter");
  // Walks the enumeration by number, which relies on its values running from 0 without gaps.
  for (std::size_t i = 0; i < kRefusalCount; ++i) {
    std::string name = "clicker_refusals_total{reason=\"";
    name += refusalName(static_cast<Refusal>(i));
    name += "\"}";
    // Zero counts are written as well, so a series exists before its first refusal.
    sample(name, refusals_[i]);
  }
  return out;
}
