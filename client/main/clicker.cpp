#include "main/clicker.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include "console/qrcode.h"
#include "console/screen.h"
#include "commands/keys.h"
#include "console/terminal.h"
#include "link/channel.h"
#include "link/payload.h"
#include "link/token.h"
#include "link/url.h"
#include "main/log.h"
#include "main/scope_exit.h"
#include "main/state.h"
#include "main/text.h"

std::string wsSchemeForHTTP(std::string_view httpScheme) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  bool https = httpScheme.size() == 5 &&
               std::equal(httpScheme.begin(), httpScheme.end(), "https",
                          [&](char a, char b) { return lower(a) == b; });
  return https ? "wss" : "ws";
}

namespace {

void run(std::string_view baseURL, const HttpClient& client, const WebSocketDialer& dialer) {
  enterRawMode();
  ScopeExit restoreConsole([] { restoreTerminal(); });

  auto parsedBase = parseURL(baseURL);
  if (!parsedBase) {
    logLine("站点地址解析失败：" + parsedBase.error().message());
    return;
  }
  auto token = fetchToken(client, baseURL);
  if (!token) {
    logLine("获取 token 失败：" + token.error().message());
    return;
  }
  slideURL = std::string(trimTrailingSlashes(baseURL)) + "/slide/" + *token;
  if (Status qr = renderQRCode(slideURL)) {
    logLine("二维码生成失败：" + qr->message());
    return;
  }
  commandLog.clear();
  commandLog.reserve(maxLogLines);
  renderScreen();
  // Without a way to press keys the run still goes on: each command is
  // logged and shown, and the user has been told why nothing is pressed.
  if (Status keyboard = openKeyboard()) logLine(keyboard->message());

  std::string wsURL = wsSchemeForHTTP(parsedBase->scheme) + "://" + parsedBase->host + "/ws";
  HeaderSet headers{{"Authorization", "Bearer " + *token}};
  auto conn = dialChannel(dialer, wsURL, headers);
  if (!conn) {
    logLine("WebSocket 连接失败：" + conn.error().message());
    return;
  }
  // Dropping the channel is the second way-out action: it runs before the
  // console is restored.
  std::unique_ptr<Channel> channel = std::move(*conn);

  for (;;) {
    auto payload = readMessage(*channel);
    if (!payload) return;  // readMessage has logged why
    if (payload->empty()) continue;
    handlePayload(*payload);
  }
}

}  // namespace

int runClicker(std::string_view baseURL, const HttpClient& client, const WebSocketDialer& dialer) {
  try {
    run(baseURL, client, dialer);
  } catch (...) {
    // An unexpected fault still leaves through the way-out actions above
    // (the stack is unwound to here) and still ends the run with status 0.
  }
  return 0;
}

int runClicker(std::string_view baseURL) { return runClicker(baseURL, HttpClient{}, WebSocketDialer{}); }
