/*
 * Turns random bytes into URL-safe tokens and derives by SHA-256 the names a token goes by.
 * randomToken collects the bytes and hands them to base64url. tokenHash and sessionId differ only
 * in how many digest bytes sha256Hex prints, so for one token the first is a prefix of the second.
 */
#include "token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kTokenBytes = 16;  // 22 characters in base64url

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 16 bytes give 66 / 3 = 22 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Plain char may be signed: without the cast 0xFF would widen to -1 and overwrite its
  // neighbours' bits.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left, as with 16 = 5 * 3 + 1, makes two characters, the second ending in four zero
  // bits.
  if (bytes.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

Result<std::string> randomToken() {
  std::array<char, kTokenBytes> raw;
  std::size_t filled = 0;
  while (filled < raw.size()) {
    ssize_t n = getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::string("random source: ") + std::strerror(errno)));
    }
    // getrandom may return fewer bytes than asked, so the next call continues after them.
    filled += static_cast<std::size_t>(n);
  }
  return base64url(std::string_view(raw.data(), raw.size()));
}

namespace {

// The SHA-256 of `text` in hex, its first `bytes` bytes.
std::string sha256Hex(std::string_view text, std::size_t bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length < bytes) {
    return std::string(2 * bytes, '?');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string tokenHash(std::string_view token) { return sha256Hex(token, 4); }

std::string sessionId(std::string_view token) { return sha256Hex(token, 32); }

bool secretsEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
