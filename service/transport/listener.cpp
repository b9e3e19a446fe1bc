/*
 * Prepares the TLS context and the listening socket, then runs the accept loop on the first I/O
 * thread. loadTls and listen must succeed first; a single acceptConnections call then keeps the
 * loop going, as each accept's outcome arms the next one, directly or after a pause. An accepted
 * socket takes a slot under the connection caps before it is posted to its own io_context, where
 * its HTTP session starts.
 */
#include "listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "event_log.h"
#include "http_session.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Takes a place for a connection from `group`, or null when the caps are
// reached. The place is given back on whichever thread ends the connection.
ConnectionSlot takeSlot(Server::Impl& s, const std::string& group, std::string_view* why) {
  std::lock_guard lock(s.connectionsMutex);
  auto from = s.connectionsFrom.find(group);
  if (s.connections >= s.config.maxConnections) {
    *why = "total_cap";
    return nullptr;
  }
  if (from != s.connectionsFrom.end() && from->second >= s.config.maxConnectionsPerAddress) {
    *why = "address_cap";
    return nullptr;
  }
  ++s.connections;
  ++s.connectionsFrom[group];
  // The pointer only makes the slot non-null; the deleter ignores it and uncounts the connection
  // when the last copy goes. It locks connectionsMutex, so a thread already holding that mutex
  // must not drop a slot. Erasing at zero keeps only groups with open connections in the map.
  return ConnectionSlot(&s, [&s, group](void*) {
    std::lock_guard lock(s.connectionsMutex);
    --s.connections;
    auto it = s.connectionsFrom.find(group);
    if (it != s.connectionsFrom.end() && --it->second == 0) s.connectionsFrom.erase(it);
  });
}

void onAccepted(Server::Impl& s, error_code ec, tcp::socket socket) {
  // Closing the acceptor (Server::beginStop) ends the loop here, as no new accept is armed.
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or the like: wait a little instead of spinning.
    s.refusals.refuse(Refusal::connectionCap, "connection_refused",
                      {{"reason", "accept_failed"}, {"error", ec.message()}});
    s.acceptRetry.expires_after(std::chrono::milliseconds(100));
    // A cancelled wait brings an error, so a stop during the pause does not resume accepting.
    s.acceptRetry.async_wait([&s](error_code ec) {
      if (!ec) acceptConnections(s);
    });
    return;
  }
  error_code ignored;
  std::string address = socket.remote_endpoint(ignored).address().to_string();
  std::string_view why;
  ConnectionSlot slot = takeSlot(s, addressGroup(address), &why);
  if (!slot) {
    s.refusals.refuse(Refusal::connectionCap, "connection_refused",
                      {{"reason", why}, {"peer", address}});
    socket.close(ignored);
    acceptConnections(s);
    return;
  }
  // The socket belongs to the io_context chosen for it; its session starts
  // on that context's thread, where it lives from now on.
  auto executor = socket.get_executor();
  // The executor is copied out beforehand because the capture moves the socket away.
  asio::post(executor, [&s, socket = std::move(socket), address = std::move(address),
                        slot = std::move(slot)]() mutable {
    startHttpSession(std::move(socket), s.context, std::move(address), std::move(slot));
  });
  acceptConnections(s);
}

Result<tcp::endpoint> resolve(Server::Impl& s) {
  error_code ec;
  auto address = asio::ip::make_address(s.config.host, ec);
  if (!ec) return tcp::endpoint(address, s.config.port);
  // Reached only when the host is not a literal address; the lookup blocks the calling thread.
  tcp::resolver resolver(s.ioc);
  auto results = resolver.resolve(s.config.host, std::to_string(s.config.port), ec);
  if (ec || results.empty()) {
    return std::unexpected(Error("cannot resolve " + s.config.host + ": " +
                                 (ec ? ec.message() : std::string("no address"))));
  }
  return results.begin()->endpoint();
}

}  // namespace

void acceptConnections(Server::Impl& s) {
  // Each connection goes to the next I/O thread in turn.
  asio::io_context& next = *s.iocs[s.nextIoc];
  s.nextIoc = (s.nextIoc + 1) % s.iocs.size();
  // The new socket belongs to `next`, but the handler runs on the acceptor's context, so nextIoc
  // needs no lock.
  s.acceptor.async_accept(
      next, [&s](error_code ec, tcp::socket socket) { onAccepted(s, ec, std::move(socket)); });
}

// Spares 64 descriptors above a limit of 128, else half: 1024 gives 960, 128 gives 64, 40 gives
// 20. Plain subtraction would wrap to a huge cap below 64.
std::size_t connectionCap(std::uint64_t descriptorLimit) {
  constexpr std::uint64_t kSpare = 64;
  if (descriptorLimit > 2 * kSpare) return static_cast<std::size_t>(descriptorLimit - kSpare);
  return static_cast<std::size_t>(descriptorLimit / 2);
}

Status loadTls(Server::Impl& s) {
  const ServerConfig& c = s.config;
  if (c.tlsCert.empty()) return std::nullopt;
  s.tls.emplace(ssl::context::tls_server);
  error_code ec;
  s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                     ec);
  if (!ec) s.tls->use_certificate_chain_file(c.tlsCert, ec);
  if (ec) return Error("TLS certificate " + c.tlsCert + ": " + ec.message());
  // Loaded after the certificate, so that OpenSSL checks here that the two match.
  s.tls->use_private_key_file(c.tlsKey, ssl::context::pem, ec);
  if (ec) return Error("TLS key " + c.tlsKey + ": " + ec.message());
  return std::nullopt;
}

Status listen(Server::Impl& s) {
  auto endpoint = resolve(s);
  if (!endpoint) return endpoint.error();
  std::string where = endpoint->address().to_string() + ":" + std::to_string(endpoint->port());
  error_code ec;
  s.acceptor.open(endpoint->protocol(), ec);
  // Must precede bind to count; it lets a restarted server bind while old connections linger in
  // TIME_WAIT.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(*endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen on " + where + ": " + ec.message());
  // Read back from the socket because a configured port of 0 lets the system choose.
  s.port = s.acceptor.local_endpoint(ec).port();
  return std::nullopt;
}
