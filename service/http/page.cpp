#include "page.h"

#include <openssl/evp.h>

#include <array>
#include <string>

#include "commands.h"
#include "gzip.h"
#include "token.h"

namespace page_assets {
extern const std::string_view phone_html;
extern const std::string_view phone_css;
extern const std::string_view phone_js;
extern const std::string_view not_found_html;
extern const std::string_view front_html;
extern const std::string_view keep_awake_webm;
}  // namespace page_assets

namespace {

enum class Kind { page, text, media };

// A file with what is derived from its body, which it owns beside the
// PageFile of views into it.
class Asset {
 public:
  Asset(std::string body, std::string_view contentType, Kind kind) : body_(std::move(body)) {
    if (kind != Kind::media) {
      if (auto gz = gzipCompress(body_)) gzip_ = std::move(*gz);
    }
    if (kind != Kind::page) {
      std::string hash = contentHash(body_);
      etag_ = "\"" + hash + "\"";
      // A strong tag names one representation: the compressed one has its own.
      gzipEtag_ = "\"" + hash + "-gz\"";
    }
    file_ = PageFile{body_, contentType, gzip_, etag_, gzip_.empty() ? "" : std::string_view(gzipEtag_)};
  }
  Asset(const Asset&) = delete;
  Asset& operator=(const Asset&) = delete;

  const PageFile& file() const { return file_; }

 private:
  // 96 bits of the body's SHA-256, base64url: the same body gives the same
  // tag in every instance behind a load balancer, and any change a new one.
  static std::string contentHash(std::string_view body) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length < 12) {
      return "size-" + std::to_string(body.size());  // not reached with a working OpenSSL
    }
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
  }

  std::string body_;
  std::string gzip_;
  std::string etag_;
  std::string gzipEtag_;
  PageFile file_;
};

}  // namespace

// Function-local statics: the texts live in another translation unit, whose
// static initialisation need not have happened before ours.
const PageFile& phonePage() {
  static const Asset asset{std::string(page_assets::phone_html), "text/html; charset=utf-8", Kind::page};
  return asset.file();
}

const PageFile& notFoundPage() {
  static const Asset asset{std::string(page_assets::not_found_html), "text/html; charset=utf-8",
                           Kind::page};
  return asset.file();
}

const PageFile& frontPage() {
  static const Asset asset{std::string(page_assets::front_html), "text/html; charset=utf-8", Kind::page};
  return asset.file();
}

const PageFile* staticFile(std::string_view path) {
  static const Asset script{std::string(page_assets::phone_js), "text/javascript; charset=utf-8",
                            Kind::text};
  static const Asset style{std::string(page_assets::phone_css), "text/css; charset=utf-8", Kind::text};
  static const Asset video{std::string(page_assets::keep_awake_webm), "video/webm", Kind::media};
  static const Asset commands{commandsScript(), "text/javascript; charset=utf-8", Kind::text};
  if (path == "/static/phone.js") return &script.file();
  if (path == "/static/phone.css") return &style.file();
  if (path == "/static/keep-awake.webm") return &video.file();
  if (path == "/static/commands.js") return &commands.file();
  return nullptr;
}
