# The pairing service's part for the benchmark: a token, the upgrade, then
# COUNT text frames "SlideNext", one every GAP seconds, and a close frame.
import base64, hashlib, socket, sys, time

count, gap, sends = int(sys.argv[1]), float(sys.argv[2]), open(sys.argv[3], "w")
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 8080))
server.listen()
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        head += conn.recv(4096)
    if head.startswith(b"GET /token"):
        body = b'{"id":"bench"}'
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        conn.close()
        continue
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    time.sleep(0.5)
    for _ in range(count):
        print(f"{time.time():.6f}", file=sends, flush=True)
        conn.sendall(b"\x81\x09SlideNext")
        time.sleep(gap)
    conn.sendall(b"\x88\x02\x03\xe8")
    time.sleep(0.5)
    conn.close()
    break
