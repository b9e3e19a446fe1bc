// Every refusal of the service is counted in /metrics and logged as one
// event; this is the one place that does both.
#pragma once

#include <initializer_list>
#include <string_view>

#include "event_log.h"
#include "metrics.h"

// Counts `why` and logs `event` with `fields`.
void refuse(Metrics& metrics, Refusal why, std::string_view event,
            std::initializer_list<LogField> fields);
