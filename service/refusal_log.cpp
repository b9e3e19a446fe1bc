#include "refusal_log.h"

void refuse(Metrics& metrics, Refusal why, std::string_view event,
            std::initializer_list<LogField> fields) {
  metrics.refused(why);
  logEvent(event, fields);
}
