/*
 * Pairs the embedded texts with their content types and hands them out as references or pointers
 * to statics, which stay valid for the rest of the run.
 */
#include "page.h"

#include <string>

#include "commands.h"

namespace page_assets {
// Without extern a const at namespace scope would be private to this translation unit.
extern const std::string_view phone_html;
extern const std::string_view phone_css;
extern const std::string_view phone_js;
extern const std::string_view not_found_html;
extern const std::string_view front_html;
extern const std::string_view keep_awake_webm;
}  // namespace page_assets

// Function-local statics: the texts live in another translation unit, whose
// static initialisation need not have happened before ours.
const PageFile& phonePage() {
  static const PageFile file{page_assets::phone_html, "text/html; charset=utf-8"};
  return file;
}

const PageFile& notFoundPage() {
  static const PageFile file{page_assets::not_found_html, "text/html; charset=utf-8"};
  return file;
}

const PageFile& frontPage() {
  static const PageFile file{page_assets::front_html, "text/html; charset=utf-8"};
  return file;
}

const PageFile* staticFile(std::string_view path) {
  static const PageFile script{page_assets::phone_js, "text/javascript; charset=utf-8"};
  static const PageFile style{page_assets::phone_css, "text/css; charset=utf-8"};
  static const PageFile video{page_assets::keep_awake_webm, "video/webm"};
  // Must be static and come before the PageFile below, whose body is only a view into this string;
  // a temporary would leave it dangling.
  static const std::string commandsText = commandsScript();
  static const PageFile commands{commandsText, "text/javascript; charset=utf-8"};
  if (path == "/static/phone.js") return &script;
  if (path == "/static/phone.css") return &style;
  if (path == "/static/keep-awake.webm") return &video;
  if (path == "/static/commands.js") return &commands;
  return nullptr;
}
