# Per command of one client: the time from the service's sending of a frame
# (SENDS: one wall-clock time a line) to the client's first write to the X
# server after it (the injected key), and the system calls per command (all
# calls from one key to the next). TRACE is `strace -f -ttt` output; strace
# stamps a call when it is entered.
import re, statistics, sys

trace, sends = sys.argv[1], [float(l) for l in open(sys.argv[2])]
call = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\d+\.\d+)\s+(\w+)\((\d+)?(.*)$")
x_fd = None
calls, keys = [], []
for line in open(trace):
    m = call.match(line)
    if not m:
        continue
    t, name, fd, rest = float(m.group(1)), m.group(2), m.group(3), m.group(4)
    calls.append(t)
    if name == "connect" and ".X11-unix" in rest:
        x_fd = fd
    elif fd == x_fd and name in ("write", "writev", "sendmsg", "sendto") and t > sends[0]:
        keys.append(t)

latencies, per_command = [], []
k = 0
previous_key = None
for i, sent in enumerate(sends):
    following = sends[i + 1] if i + 1 < len(sends) else float("inf")
    while k < len(keys) and keys[k] < sent:
        k += 1
    if k == len(keys) or keys[k] >= following:
        continue  # no key for this frame before the next one was sent
    latencies.append((keys[k] - sent) * 1e6)
    if previous_key is not None:
        per_command.append(sum(1 for t in calls if previous_key < t <= keys[k]))
    previous_key = keys[k]
    while k < len(keys) and keys[k] < following:
        k += 1
if not latencies:
    sys.exit("no command seen")
latencies.sort()
print(f"commands {len(latencies)}/{len(sends)}  send->key median {statistics.median(latencies):.0f} us"
      f"  p90 {latencies[int(len(latencies) * 0.9)]:.0f} us"
      f"  syscalls per command median {statistics.median(per_command):.0f}")
