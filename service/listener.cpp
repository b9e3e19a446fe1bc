/*
 * Sets up the acceptor and keeps one accept pending at a time. listen must succeed before
 * acceptConnections is called; from then on onAccepted starts the next accept itself, at once
 * after a connection or through a timer after an error. The handlers hold the server state by
 * reference, so it must outlive them.
 */
#include "listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "event_log.h"
#include "http_session.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

void onAccepted(Server::Impl& s, error_code ec, tcp::socket socket) {
  // Cancelling the accept or closing the acceptor arrives here and ends the loop.
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or the like: wait a little instead of spinning.
    logEvent("accept_failed", {{"error", ec.message()}});
    s.acceptRetry.expires_after(std::chrono::milliseconds(100));
    // A cancelled timer reports an error, so stopping does not restart the loop.
    s.acceptRetry.async_wait([&s](error_code ec) {
      if (!ec) acceptConnections(s);
    });
    return;
  }
  // The peer may already be gone; with an error code the call yields an empty endpoint instead of
  // throwing.
  error_code ignored;
  // Read before the socket is moved into the session.
  std::string address = socket.remote_endpoint(ignored).address().to_string();
  startHttpSession(std::move(socket), s, std::move(address));
  acceptConnections(s);
}

Result<tcp::endpoint> resolve(Server::Impl& s) {
  error_code ec;
  auto address = asio::ip::make_address(s.config.host, ec);
  if (!ec) return tcp::endpoint(address, s.config.port);
  tcp::resolver resolver(s.ioc);
  auto results = resolver.resolve(s.config.host, std::to_string(s.config.port), ec);
  if (ec || results.empty()) {
    return std::unexpected(Error("cannot resolve " + s.config.host + ": " +
                                 (ec ? ec.message() : std::string("no address"))));
  }
  // Only the first address is bound, even if the name has several.
  return results.begin()->endpoint();
}

}  // namespace

void acceptConnections(Server::Impl& s) {
  s.acceptor.async_accept(
      [&s](error_code ec, tcp::socket socket) { onAccepted(s, ec, std::move(socket)); });
}

Status loadTls(Server::Impl& s) {
  const ServerConfig& c = s.config;
  // An empty status means success; s.tls stays unset without a certificate.
  if (c.tlsCert.empty()) return std::nullopt;
  s.tls.emplace(ssl::context::tls_server);
  error_code ec;
  // Leaves TLS 1.2 and later.
  s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                     ec);
  if (!ec) s.tls->use_certificate_chain_file(c.tlsCert, ec);
  if (ec) return Error("TLS certificate " + c.tlsCert + ": " + ec.message());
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
  // Lets a restart bind while old connections linger in TIME_WAIT.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(*endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen on " + where + ": " + ec.message());
  // With port 0 configured the system picks one, so the real port is read back.
  s.port = s.acceptor.local_endpoint(ec).port();
  return std::nullopt;
}
