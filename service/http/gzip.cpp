#include "gzip.h"

#include <zlib.h>

namespace {
// windowBits 15 (the largest window) plus 16: a gzip header and trailer
// rather than zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;  // zlib's default
}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(Error("gzip: " + std::string(stream.msg ? stream.msg : "cannot start")));
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for all of it, so one call finishes.
  int status = deflate(&stream, Z_FINISH);
  std::string why = stream.msg ? stream.msg : "did not finish";
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::unexpected(Error("gzip: " + why));
  return out;
}
