// What a phone must be told when its PC stops answering and comes back,
// checked the same way whichever engine holds the session: the one
// instance, or two joined by Redis (the presenter on one, the phone on the
// other). For a service whose presenters get no pings while idle and whose
// answer timeout is short (a few hundred milliseconds).
#pragma once

#include "test_peer.h"

// `presenter` is paired with `phone` and does not read until told (the PC's
// network stalls); `phone` has had its welcome and the presenter's arrival.
void checkPcThatStopsAnsweringAndComesBack(WsPeer& presenter, WsPeer& phone);

// `phone` is open on a session with a presenter that reads (`presenter`)
// and has sent nothing yet: taps that reach the service long after they
// were made are refused, the others relayed.
void checkLateTapsAreRefused(WsPeer& presenter, WsPeer& phone);

// A phone's command as JSON, stamped `at` on the page's clock when given.
std::string phoneCommand(int id, const std::string& name, std::optional<long long> at = {});
