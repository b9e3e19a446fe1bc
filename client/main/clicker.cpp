#include "main/clicker.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include "base/log.h"
#include "base/output.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "commands/commands.h"
#include "commands/keyboard.h"
#include "console/qrcode.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "link/channel.h"
#include "link/payload.h"
#include "link/token.h"
#include "link/url.h"

std::string wsSchemeForHTTP(std::string_view httpScheme) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  bool https = httpScheme.size() == 5 &&
               std::equal(httpScheme.begin(), httpScheme.end(), "https",
                          [&](char a, char b) { return lower(a) == b; });
  return https ? "wss" : "ws";
}

namespace {

// One run: it owns what the screen shows and the console's saved mode, and
// wires the parts together (payloads to commands, commands to the screen).
class Run {
 public:
  void run(std::string_view baseURL, const HttpClient& client, const WebSocketDialer& dialer);

 private:
  // The screen drawn whole from the model, in one write.
  void redraw() { writeStdout(renderScreen(screen_)); }

  // A command from the phone: its keystroke, its log entry, a new screen.
  void onCommand(std::string_view command) {
    addToLog(screen_.commandLog, executeCommand(command));
    redraw();
  }

  ScreenModel screen_;
  Terminal terminal_;
};

void Run::run(std::string_view baseURL, const HttpClient& client, const WebSocketDialer& dialer) {
  ignoreBrokenPipes();  // a screen piped into a program that quits must not end the run
  terminal_.enterRawMode();
  ScopeExit restoreConsole([this] { terminal_.restoreTerminal(); });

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
  screen_.slideURL = std::string(trimTrailingSlashes(baseURL)) + "/slide/" + *token;
  auto qr = renderQRCode(screen_.slideURL);
  if (!qr) {
    logLine("二维码生成失败：" + qr.error().message());
    return;
  }
  screen_.qrCodeLines = std::move(*qr);
  screen_.commandLog.reserve(maxLogLines);
  redraw();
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
    handlePayload(*payload, [this](std::string_view command) { onCommand(command); });
  }
}

}  // namespace

int runClicker(std::string_view baseURL, const HttpClient& client, const WebSocketDialer& dialer) {
  // An unexpected fault still leaves through the way-out actions of the run
  // (the stack is unwound to here), gets its one log line like every other
  // failure, and still ends the run with status 0.
  try {
    Run().run(baseURL, client, dialer);
  } catch (const std::exception& e) {
    logLine(std::string("意外错误：") + e.what());
  } catch (...) {
    logLine("意外错误：未知异常");
  }
  return 0;
}

int runClicker(std::string_view baseURL) { return runClicker(baseURL, HttpClient{}, WebSocketDialer{}); }
