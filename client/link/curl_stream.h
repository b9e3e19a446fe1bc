// A byte stream over a connection that libcurl opened (TCP, proxy tunnel and
// TLS done), in the shape Boost.Beast's synchronous WebSocket stream wants.
//
// Beast's synchronous calls have no time limits of their own; this stream
// enforces them: during the upgrade every read and write ends at the dial's
// deadline, once the channel is open reads wait without limit and each
// outgoing frame (a pong or a close reply) has its own write time-out.
//
// It also stands between the peer and Beast: during the upgrade it hands on
// only the reply's head (the body of a refusal is never read), and once the
// channel is open it hands on only frames that FrameCheck has passed. On a
// violation it sends the close frame itself and fails the read.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "link/curl_handle.h"
#include "link/frame_check.h"

// Errors that come from the stream itself rather than from Beast.
enum class StreamError {
  timeout = 1,         // "i/o timeout"
  transport,           // libcurl failed; see CurlStream::failureText
  protocolViolation,   // see CurlStream::failureText
  replyBodyNotRead,    // the upgrade reply's head is all Beast gets
};
const boost::system::error_category& streamErrorCategory();
boost::system::error_code make_error_code(StreamError e);
namespace boost::system {
template <>
struct is_error_code_enum<StreamError> : std::true_type {};
}  // namespace boost::system

class CurlStream {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = boost::asio::io_context::executor_type;

  CurlStream(CurlEasy easy, curl_socket_t socket, executor_type executor,
             Clock::time_point dialDeadline, std::chrono::milliseconds writeTimeout);

  executor_type get_executor() { return executor_; }

  // Called once the upgrade has succeeded: from now on the bytes are frames.
  void channelOpen();

  curl_socket_t socket() const { return socket_; }

  // The text of the last StreamError.
  const std::string& failureText() const { return failureText_; }
  // The peer's close frame, once one has been handed on.
  const std::optional<CloseFrame>& closeFrame() const { return check_.closeFrame(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return readSome(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  // Beast hands over a request or a frame in several pieces (head and body,
  // frame header and payload); they go out as one send, not one each.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::string joined(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
    if (joined.empty()) {
      ec = {};
      return 0;
    }
    return writeSome(joined.data(), joined.size(), ec);
  }

  // The throwing forms exist only because the stream concept names them;
  // the client calls Beast's error-code forms, which never use these.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::size_t readSome(char* out, std::size_t size, boost::system::error_code& ec);
  std::size_t writeSome(const char* data, std::size_t size, boost::system::error_code& ec);
  // Appends what the peer sent next to pending_, waiting until `deadline`.
  boost::system::error_code receiveMore(std::optional<Clock::time_point> deadline);
  // Sends all of `data`, waiting until `deadline`; `sent` counts what went.
  boost::system::error_code sendAll(const char* data, std::size_t size,
                                    Clock::time_point deadline, std::size_t& sent);
  boost::system::error_code fail(StreamError e, std::string text);

  CurlEasy easy_;  // the connection, and the buffer of libcurl's error messages
  curl_socket_t socket_;
  executor_type executor_;
  Clock::time_point dialDeadline_;
  std::chrono::milliseconds writeTimeout_;
  bool open_ = false;

  // Whether libcurl may hold received bytes that a poll of the socket would
  // not show (see receiveMore).
  bool mayHoldMore_ = true;
  std::string pending_;      // received, not yet handed to Beast
  std::size_t cleared_ = 0;  // leading bytes of pending_ that may be handed on
  std::string headEnd_;      // the last bytes of the upgrade reply handed on
  bool headDone_ = false;
  FrameCheck check_;
  std::optional<boost::system::error_code> violation_;

  // The outgoing frame being written once the channel is open.
  std::size_t outLeft_ = 0;
  std::size_t outSent_ = 0;
  int outOpcode_ = 0;
  Clock::time_point outDeadline_;

  std::string failureText_;
};

// Beast closes a failed or closed connection through this. The connection is
// dropped when the channel goes, so there is nothing to wait for here (the
// stock teardown would wait, without limit, for the peer to close first).
void teardown(boost::beast::role_type, CurlStream&, boost::system::error_code& ec);
