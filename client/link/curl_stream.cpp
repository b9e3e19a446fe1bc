#include "link/curl_stream.h"

#include <algorithm>
#include <cstring>

#include "link/socket_wait.h"

namespace {

class StreamErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "clicker.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
      case StreamError::timeout: return "i/o timeout";
      case StreamError::transport: return "connection failed";
      case StreamError::protocolViolation: return "protocol violation";
      case StreamError::replyBodyNotRead: return "reply body not read";
    }
    return "stream error";
  }
};

constexpr int kPong = 0xA;
constexpr int kClose = 0x8;

}  // namespace

const boost::system::error_category& streamErrorCategory() {
  static const StreamErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(StreamError e) {
  return {static_cast<int>(e), streamErrorCategory()};
}

CurlStream::CurlStream(CurlEasy easy, curl_socket_t socket, executor_type executor,
                       Clock::time_point dialDeadline, std::chrono::milliseconds writeTimeout)
    : easy_(std::move(easy)),
      socket_(socket),
      executor_(executor),
      dialDeadline_(dialDeadline),
      writeTimeout_(writeTimeout) {}

void CurlStream::channelOpen() { open_ = true; }

boost::system::error_code CurlStream::fail(StreamError e, std::string text) {
  failureText_ = std::move(text);
  return make_error_code(e);
}

boost::system::error_code CurlStream::receiveMore(std::optional<Clock::time_point> deadline) {
  char buffer[16384];
  // Wait first, then read: one poll and one read per frame, instead of a
  // read that fails, the poll and a second read. Waiting first is safe only
  // when nothing received is held above the socket, where no poll sees it.
  // libcurl's TLS layers hold back only what did not fit into the caller's
  // buffer: OpenSSL (without read-ahead) takes one record at a time from the
  // socket and keeps the rest of a record too long for the buffer; Schannel
  // decrypts what it took until the buffer is full and keeps the rest, plus
  // at most a record not yet complete, which needs the socket anyway. Plain
  // TCP holds nothing. So the socket is asked first only after a read that
  // filled the buffer (and at the very first read, after libcurl's own
  // connection work); after a shorter read everything decrypted has been
  // handed on and the poll tells the truth.
  bool waitFirst = !mayHoldMore_;
  for (;;) {
    if (waitFirst) {
      std::optional<std::chrono::milliseconds> wait;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return fail(StreamError::timeout, "i/o timeout");
        wait = left;
      }
      SocketWait w = waitForSocket(socket_, false, wait);
      if (w == SocketWait::timedOut) return fail(StreamError::timeout, "i/o timeout");
      if (w == SocketWait::failed) return fail(StreamError::transport, "waiting for the connection failed");
    }
    size_t n = 0;
    CURLcode rc = curl_easy_recv(easy_.get(), buffer, sizeof buffer, &n);
    if (rc == CURLE_OK) {
      if (n == 0) return boost::asio::error::eof;
      pending_.append(buffer, n);
      mayHoldMore_ = n == sizeof buffer;
      return {};
    }
    if (rc != CURLE_AGAIN) return fail(StreamError::transport, easy_.errorText(rc));
    // Readable, yet nothing to hand on (part of a TLS record, a session
    // ticket): wait again.
    waitFirst = true;
  }
}

boost::system::error_code CurlStream::sendAll(const char* data, size_t size,
                                              Clock::time_point deadline, size_t& sent) {
  while (sent < size) {
    size_t n = 0;
    CURLcode rc = curl_easy_send(easy_.get(), data + sent, size - sent, &n);
    if (rc == CURLE_OK) {
      sent += n;
      continue;
    }
    if (rc != CURLE_AGAIN) return fail(StreamError::transport, easy_.errorText(rc));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(StreamError::timeout, "i/o timeout");
    SocketWait w = waitForSocket(socket_, true, left);
    if (w == SocketWait::timedOut) return fail(StreamError::timeout, "i/o timeout");
    if (w == SocketWait::failed) return fail(StreamError::transport, "waiting for the connection failed");
  }
  return {};
}

size_t CurlStream::readSome(char* out, size_t size, boost::system::error_code& ec) {
  ec = {};
  if (!open_) {
    // The upgrade: hand on the reply up to the blank line that ends its head
    // and keep whatever follows, which can only be frames.
    if (headDone_) {
      ec = make_error_code(StreamError::replyBodyNotRead);
      return 0;
    }
    if (pending_.empty()) {
      ec = receiveMore(dialDeadline_);
      if (ec) return 0;
    }
    size_t n = 0;
    while (n < size && n < pending_.size() && !headDone_) {
      headEnd_ += pending_[n++];
      if (headEnd_.size() > 4) headEnd_.erase(0, 1);
      headDone_ = headEnd_ == "\r\n\r\n";
    }
    std::memcpy(out, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }

  if (violation_) {
    ec = *violation_;
    return 0;
  }
  while (cleared_ == 0) {
    auto fault = check_.advance(pending_, cleared_);
    // Frames before a faulty one are handed on first; the fault is found
    // again on the next call.
    if (cleared_ > 0) break;
    if (fault) {
      // Tell the peer why, as the close frame's reason; a failure to send it
      // changes nothing, the read fails either way.
      std::string frame = clientCloseFrame(1002, *fault);
      size_t sent = 0;
      sendAll(frame.data(), frame.size(), Clock::now() + writeTimeout_, sent);
      violation_ = fail(StreamError::protocolViolation, *fault);
      ec = *violation_;
      return 0;
    }
    ec = receiveMore(std::nullopt);  // an open channel waits for the peer without limit
    if (ec) return 0;
  }
  size_t n = std::min(size, cleared_);
  std::memcpy(out, pending_.data(), n);
  pending_.erase(0, n);
  cleared_ -= n;
  return n;
}

size_t CurlStream::writeSome(const char* data, size_t size, boost::system::error_code& ec) {
  ec = {};
  size_t sent = 0;
  if (!open_) {
    ec = sendAll(data, size, dialDeadline_, sent);
    return sent;
  }
  // Once open, the client writes nothing but control frames, each one whole
  // in one buffer: a masked header (2 bytes and the 4-byte mask) and at most
  // 125 payload bytes.
  if (outLeft_ == 0 && size >= 2) {
    outOpcode_ = static_cast<unsigned char>(data[0]) & 0x0F;
    outLeft_ = 6 + (static_cast<unsigned char>(data[1]) & 0x7F);
    outSent_ = 0;
    outDeadline_ = Clock::now() + writeTimeout_;
  }
  size_t want = std::min(size, outLeft_ == 0 ? size : outLeft_);
  ec = sendAll(data, want, outDeadline_, sent);
  outSent_ += sent;
  outLeft_ -= std::min(outLeft_, sent);
  if (ec) {
    // A close reply that cannot go out changes nothing: the read ends with
    // the peer's close either way. A pong that timed out before any of it
    // went is dropped and the read goes on, as after any temporary fault.
    bool dropPong = outOpcode_ == kPong && outSent_ == 0 && ec == StreamError::timeout;
    if (outOpcode_ == kClose || dropPong) {
      ec = {};
      outLeft_ = 0;
      return want;  // given up, but reported as written
    }
  }
  return sent;
}

void teardown(boost::beast::role_type, CurlStream&, boost::system::error_code& ec) { ec = {}; }
