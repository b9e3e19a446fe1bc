// What both engines do with the outcome of a command given to a presenter
// (Peer::deliver): count it where the presenter is, and tell the phone that
// sent it. The presenter and the phone are on one instance, or on two that
// Redis joins (redis/redis_hub.h); the phone hears the same either way:
//   taken        {"type":"ack","id":N}, or with "late":true after unconfirmed
//   unconfirmed  {"type":"unconfirmed","id":N}: the PC may still press it
//   undelivered  {"type":"rejected","id":N,"reason":"undelivered"}
//   busy         {"type":"rejected","id":N,"reason":"busy"}
//   stalled      {"type":"rejected","id":N,"reason":"presenter-stalled"}
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "peer.h"

class Metrics;
class RefusalLog;

// Counts each outcome in `metrics`: a command written (taken or
// unconfirmed, once), taken, unconfirmed; then passes it on to `next`.
std::function<void(Delivery)> countDelivery(Metrics& metrics, std::function<void(Delivery)> next);

// Tells `phone` (if still there) what became of its command `id`; refusals
// are counted and logged with `sessionHash`.
std::function<void(Delivery)> reportToPhone(std::weak_ptr<Peer> phone, std::uint64_t id,
                                            std::string sessionHash, RefusalLog& refusals);
