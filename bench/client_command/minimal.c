/* The least a client can do per command: read a frame, press the key. */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) return 1;
  /* XTest takes keycodes, not keysyms, so the key is looked up once, before the loop. */
  KeyCode right = XKeysymToKeycode(display, XK_Right);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(8080)};
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  const char* upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  write(fd, upgrade, strlen(upgrade));
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf); /* the 101 reply */
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    /* The low four bits of a frame's first byte are its opcode: an unfragmented close starts with
       0x88, and 0x88 & 0x0F is 8. */
    if ((buf[0] & 0x0F) == 0x8) break; /* close */
    XTestFakeKeyEvent(display, right, True, 0);
    XTestFakeKeyEvent(display, right, False, 0);
    /* Xlib queues requests in the client; without the flush, the press and release could sit there
       while the next read blocks. */
    XFlush(display);
  }
  return 0;
}
