#include "link/json_record.h"

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Describes a syntax fault. The reader reports the place in bytes read; past
// the end of the text means the text ended too early.
std::string describeSyntaxError(std::string_view text, size_t position,
                                const nlohmann::detail::exception& fault) {
  if (position > text.size()) return "unexpected end of JSON input";
  std::string what = fault.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what.front() == '[') {
    size_t end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

// Walks the parse events and keeps what lands in the one field. Events of
// nested values are only counted.
class FieldDecoder {
 public:
  FieldDecoder(std::string_view text, std::string_view record, std::string_view key,
               std::string& field)
      : text_(text), record_(record), key_(key), field_(field) {}

  bool null() { return value(Kind::null, nullptr); }
  bool boolean(bool) { return value(Kind::other, "bool"); }
  bool number_integer(json::number_integer_t) { return value(Kind::other, "number"); }
  bool number_unsigned(json::number_unsigned_t) { return value(Kind::other, "number"); }
  bool number_float(json::number_float_t, const json::string_t&) {
    return value(Kind::other, "number");
  }
  bool string(json::string_t& s) { return value(Kind::string, "string", &s); }
  bool binary(json::binary_t&) { return value(Kind::other, "binary"); }
  bool start_object(std::size_t) {
    value(Kind::other, "object");
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) matching_ = k == key_ || equalsIgnoringASCIICase(k, key_);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value(Kind::other, "array");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& fault) {
    syntaxError_ = describeSyntaxError(text_, position, fault);
    return false;
  }

  // The outcome once the parse is over: a syntax fault comes first, then the
  // first value of the wrong kind.
  Status result() const {
    if (syntaxError_) return Error(*syntaxError_);
    if (typeError_) return Error(*typeError_);
    return std::nullopt;
  }

 private:
  enum class Kind { null, string, other };

  // One value begins at the current depth (an object or array is announced
  // here before its members).
  bool value(Kind kind, const char* kindName, json::string_t* s = nullptr) {
    if (depth_ == 0) {  // the top-level value: must be an object or null
      if (kind != Kind::null && std::string_view(kindName) != "object")
        saveTypeError("json: cannot unmarshal " + std::string(kindName) +
                      " into value of type " + std::string(record_));
    } else if (depth_ == 1 && matching_) {
      matching_ = false;
      if (kind == Kind::string)
        field_ = std::move(*s);
      else if (kind == Kind::other)
        saveTypeError("json: cannot unmarshal " + std::string(kindName) + " into field " +
                      std::string(record_) + "." + std::string(key_) + " of type string");
    }
    return true;
  }

  void saveTypeError(std::string message) {
    if (!typeError_) typeError_ = std::move(message);
  }

  std::string_view text_;
  std::string_view record_;
  std::string_view key_;
  std::string& field_;
  int depth_ = 0;
  bool matching_ = false;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

// Only answers whether the text parses.
struct Acceptor {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

bool isOneJSONValue(std::string_view text) {
  Acceptor acceptor;
  return json::sax_parse(text, &acceptor);
}

Status decodeStringField(std::string_view text, std::string_view recordName,
                         std::string_view key, std::string& field) {
  FieldDecoder decoder(text, recordName, key, field);
  json::sax_parse(text, &decoder);
  return decoder.result();
}
