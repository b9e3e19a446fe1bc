// How the command channel learns that its connection is dead: TCP keepalive
// on its socket, and on Linux a bound on unacknowledged data.
//
// A channel that is open but silent waits for the service without limit, and
// the client keeps no timer of its own. So when the network goes (the PC's
// connection cut, its address changed by a move to another Wi-Fi), nothing
// would ever end the read: the system's TCP has to find out. After
// kKeepaliveIdle without a single byte from the peer it sends a probe every
// kKeepaliveInterval and gives up after kKeepaliveProbes unanswered ones; the
// pending read then fails ("Connection timed out"), as any read error does.
//
// The times: the service pings the client at least every 30 s, so on a
// working channel bytes arrive more often than kKeepaliveIdle and no probe is
// ever sent; and a live peer answers probes, so they never end a channel that
// still works, however long it is silent. A dead one ends kKeepaliveDeadline
// (64 s) after the last byte received, well within the 90 s that a user
// waits at most. The service itself drops a presenter that answers none of
// its pings for about twice its ping interval, so the client gives up no
// sooner than the service would.
//
// Probes are not sent while sent data is unacknowledged (a pong written just
// as the network went): TCP retransmits it instead, on Linux for some 15
// minutes. So on Linux TCP_USER_TIMEOUT bounds that time by the same
// deadline. With it set, Linux also ends the probing once that time has
// passed since the last byte received, instead of counting probes: the same
// moment.
//
// On Windows libcurl sets the idle time and interval (SIO_KEEPALIVE_VALS) and
// the probe count is set with TCP_KEEPCNT, which Windows has from 10 version
// 1703 on; before that it is fixed at 10, which gives 80 s, still within the
// bound. Windows gives up on unacknowledged data after its own count of
// retransmissions (TcpMaxDataRetransmissions, 5 by default), so nothing is
// set for that.
#pragma once

#include <curl/curl.h>

#include <chrono>

inline constexpr std::chrono::seconds kKeepaliveIdle{40};
inline constexpr std::chrono::seconds kKeepaliveInterval{4};
inline constexpr int kKeepaliveProbes = 6;
// When a dead connection fails, counted from the last byte received.
inline constexpr std::chrono::seconds kKeepaliveDeadline =
    kKeepaliveIdle + kKeepaliveProbes * kKeepaliveInterval;

// Makes the connection that `handle` opens use the keepalive above: the
// socket to the service, or to the proxy that tunnels to it. A setting the
// system lacks (an older Windows) is left at the system's value; the
// connection is made all the same.
void enableKeepalive(CURL* handle);
