// The requests whose answer needs the shared sessions in Redis: /token, the
// two WebSocket upgrades, the phone page and /metrics. Their answers are
// those of routes.h, plus 503 while Redis cannot be reached.
#pragma once

#include <functional>
#include <string>

#include "routes.h"

class RedisHub;
class RefusalLog;

// When `req` is one of those requests, answers it through `done` (at once
// or once Redis has answered) and returns true; otherwise returns false and
// route() answers it.
bool routeShared(const Request& req, RedisHub& hub, RefusalLog& refusals, const std::string& address,
                 std::function<void(Routed&&)> done);
