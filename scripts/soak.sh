#!/usr/bin/env bash
# Soak: several users in several processes (bench/soak_driver.cpp) exchange
# keys and messages through kova-relay and kova-keyserver on 127.0.0.1 while
# the servers fail: the relay is killed (SIGKILL) and restarted every 60 s
# (down for 3 s), the key server is paused (SIGSTOP) for 10 s every 60 s, 30 s
# after each relay kill. With SOAK_STORE=redis the relay keeps its records in
# a redis-server of its own, which is paused (SIGSTOP) for 10 s every 60 s
# too, 15 s after each relay kill. A bench, not a test: it prints a table and
# exits 0 unless something could not run.
#   scripts/soak.sh [MINUTES]    default 5
# Environment: SOAK_PROCESSES (3), SOAK_USERS per process (5), SOAK_BUILD
# (build directory, default build; built with its existing configuration),
# SOAK_STORE (sqlite, the default, or redis), SOAK_WRAPPER (a command the drivers run under, split on spaces, %i in it
# replaced with the process number: e.g. "heaptrack -o /tmp/soak-heap.%i"),
# SOAK_RETENTION_DAYS (the Kits' key_retention_days, fractions allowed: 0.003
# is about 4 minutes, so that a run shows keys expiring; default 30 days),
# SOAK_REKEY_EVERY (messages a user encrypts under each key before it calls
# rekey, default 10: fewer make more keys, and more key traffic, per minute).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes="${1:-5}"
processes="${SOAK_PROCESSES:-3}"
users="${SOAK_USERS:-5}"
build="${SOAK_BUILD:-build}"
read -r -a wrapper <<<"${SOAK_WRAPPER:-}"
store="${SOAK_STORE:-sqlite}"
retention=()
if [[ -n "${SOAK_RETENTION_DAYS:-}" ]]; then
  if [[ ! "$SOAK_RETENTION_DAYS" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    echo "SOAK_RETENTION_DAYS must be a number of days such as 0.003" >&2
    exit 2
  fi
  retention=(--retention-days "$SOAK_RETENTION_DAYS")
fi
rekey_every="${SOAK_REKEY_EVERY:-10}"
if [[ ! "$rekey_every" =~ ^[1-9][0-9]*$ ]]; then
  echo "SOAK_REKEY_EVERY must be a whole number of messages from 1" >&2
  exit 2
fi
if [[ "$store" != sqlite && "$store" != redis ]]; then
  echo "SOAK_STORE must be sqlite or redis" >&2
  exit 2
fi
if [[ ! "$minutes" =~ ^[0-9]+$ ]] || ((minutes < 1 || minutes > 24 * 60)); then
  echo "usage: scripts/soak.sh [MINUTES]  (1 to 1440)" >&2
  exit 2
fi
[[ -f "$build/build.ninja" ]] || cmake --preset default
nice -n 5 cmake --build "$build" -j 2 --target kova-relay kova-keyserver kova_soak_driver >/dev/null

work="$(mktemp -d /tmp/kova-soak.XXXXXX)"
relay_pid=""
keyserver_pid=""
redis_pid=""
driver_pids=()
cleanup() {
  [[ -n "$keyserver_pid" ]] && kill -CONT "$keyserver_pid" 2>/dev/null || true
  [[ -n "$redis_pid" ]] && kill -CONT "$redis_pid" 2>/dev/null || true
  for pid in "${driver_pids[@]}" $relay_pid $keyserver_pid $redis_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until LOG says the server listens (10 s at most).
await_listening() {
  for _ in $(seq 100); do
    grep -q "${2:-listening on}" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server did not start: $1" >&2
  cat "$1" >&2
  exit 1
}

api_key="soak0123456789abcdef0123456789ab"
public_key="pubS0123456789abcdef0123456789SS"
private_key="prvS0123456789abcdef0123456789SS"
trust_password="soak trust store"
relay_port="$(free_port)"
keyserver_port="$(free_port)"
printf '%s %s\n' "$public_key" "$private_key" >"$work/keys"

relay_store=(--data "$work/relay")
if [[ "$store" == redis ]]; then
  redis_port="$(free_port)"
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
    --daemonize no --dir "$work" --logfile "$work/redis.log" &
  redis_pid=$!
  await_listening "$work/redis.log" "Ready to accept connections"
  relay_store=(--store "redis://127.0.0.1:$redis_port/0")
fi

start_relay() {
  # Only the new process's line counts for await_listening.
  sed -i 's/listening on/listened on/' "$work/relay.log"
  "$build/tools/kova-relay" --listen "127.0.0.1:$relay_port" --keys "$work/keys" \
    "${relay_store[@]}" >>"$work/relay.log" 2>&1 &
  relay_pid=$!
}

"$build/tools/kova-keyserver" --listen "127.0.0.1:$keyserver_port" --data "$work/keyserver" \
  --api-key "$api_key" --trust-store-password "$trust_password" >"$work/keyserver.log" 2>&1 &
keyserver_pid=$!
await_listening "$work/keyserver.log"
: >"$work/relay.log"
start_relay
await_listening "$work/relay.log"

seconds=$((minutes * 60))
echo "normal" >"$work/phase"
for ((p = 0; p < processes; ++p)); do
  ${wrapper[@]+"${wrapper[@]//%i/$p}"} "$build/bench/kova_soak_driver" --dir "$work" --process "$p" --processes "$processes" \
    --users "$users" --seconds "$seconds" --relay-port "$relay_port" \
    --keyserver-port "$keyserver_port" --api-key "$api_key" \
    --trust-store "$work/keyserver/truststore.p12" --trust-store-password "$trust_password" \
    --public-api-key "$public_key" --private-api-key "$private_key" ${retention[@]+"${retention[@]}"} \
    --rekey-every "$rekey_every" \
    >"$work/driver-$p.log" 2>&1 &
  driver_pids+=($!)
done
echo "soak: $processes processes x $users users for $minutes min; relay store $store;" \
  "key retention ${SOAK_RETENTION_DAYS:-30} days; a rekey every $rekey_every messages;" \
  "work directory $work" >&2

# Faults, on a 60 s cycle, until the drivers end.
next_kill=$((SECONDS + 20))
next_pause=$((SECONDS + 50))
next_redis_pause=$((SECONDS + 35))
while kill -0 "${driver_pids[@]}" 2>/dev/null; do
  if ((SECONDS >= next_kill)); then
    next_kill=$((next_kill + 60))
    echo "relay-down" >"$work/phase"
    echo "$(date +%s) relay killed" >>"$work/faults"
    kill -KILL "$relay_pid"
    wait "$relay_pid" 2>/dev/null || true
    sleep 3
    start_relay
    await_listening "$work/relay.log"
    echo "normal" >"$work/phase"
  elif [[ -n "$redis_pid" ]] && ((SECONDS >= next_redis_pause)); then
    next_redis_pause=$((next_redis_pause + 60))
    echo "redis-paused" >"$work/phase"
    echo "$(date +%s) redis paused" >>"$work/faults"
    kill -STOP "$redis_pid"
    sleep 10
    kill -CONT "$redis_pid"
    echo "normal" >"$work/phase"
  elif ((SECONDS >= next_pause)); then
    next_pause=$((next_pause + 60))
    echo "keyserver-paused" >"$work/phase"
    echo "$(date +%s) key server paused" >>"$work/faults"
    kill -STOP "$keyserver_pid"
    sleep 10
    kill -CONT "$keyserver_pid"
    echo "normal" >"$work/phase"
  fi
  sleep 1
done
status=0
for pid in "${driver_pids[@]}"; do wait "$pid" || status=1; done
driver_pids=()
if ((status != 0)); then
  echo "a driver failed; its log:" >&2
  tail -n 20 "$work"/driver-*.log >&2
fi

python3 - "$work/results" <<'EOF'
import collections, glob, os, sys

results = sys.argv[1]
ops = collections.Counter()
latency = collections.defaultdict(list)
over_time = collections.defaultdict(list)  # (5-minute slot, operation) -> ms
for path in glob.glob(os.path.join(results, "*.ops")):
    for line in open(path):
        parts = line.rstrip("\n").split("\t")
        if len(parts) not in (4, 5):
            continue
        phase, op, outcome, ms = parts[:4]
        ops[(op, outcome)] += 1
        latency[(phase, op)].append(float(ms))
        if len(parts) == 5 and phase == "normal" and outcome == "ok":
            over_time[(int(float(parts[4]) // 300), op)].append(float(ms))

def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]

print("Operations by outcome")
print("| operation | outcome | count |")
print("|---|---|---|")
for (op, outcome), count in sorted(ops.items()):
    print(f"| {op} | {outcome} | {count} |")
print()
print("Latency by phase (ms)")
print("| phase | operation | count | p50 | p99 | max |")
print("|---|---|---|---|---|---|")
for (phase, op), values in sorted(latency.items()):
    print(f"| {phase} | {op} | {len(values)} | {pct(values, 0.5):.1f} | "
          f"{pct(values, 0.99):.1f} | {max(values):.1f} |")
print()
print("Latency over time, normal phase, successful operations (p50 / p99 ms)")
slots = sorted({slot for slot, _ in over_time})
names = sorted({op for _, op in over_time})
print("| minutes | " + " | ".join(names) + " |")
print("|---|" + "---|" * len(names))
for slot in slots:
    cells = []
    for op in names:
        values = over_time.get((slot, op))
        cells.append(f"{pct(values, 0.5):.1f} / {pct(values, 0.99):.1f}" if values else "")
    print(f"| {slot * 5}–{slot * 5 + 5} | " + " | ".join(cells) + " |")
print()
print("Resources per process (threads, descriptors, resident MiB)")
print("| process | minute | threads | descriptors | resident MiB |")
print("|---|---|---|---|---|")
growth = []
heap = []
late = []
for path in sorted(glob.glob(os.path.join(results, "*.samples"))):
    process = os.path.basename(path).split(".")[0]
    samples = [list(map(float, l.split("\t"))) for l in open(path) if l.count("\t") >= 3]
    if not samples:
        continue
    by_minute = {}
    for s in samples:
        by_minute[int(s[0] // 60)] = s
    for minute, s in sorted(by_minute.items()):
        print(f"| {process} | {minute} | {int(s[1])} | {int(s[2])} | {s[3] / 1024:.1f} |")
    # Growth from the end of the first minute (start-up done) to the end.
    first = next((s for s in samples if s[0] >= 60), None)
    last = samples[-1]
    if first is None or last[0] - first[0] < 60:
        continue
    hours = (last[0] - first[0]) / 3600
    growth.append((process, (last[1] - first[1]) / hours, (last[2] - first[2]) / hours,
                   (last[3] - first[3]) / 1024 / hours))
    # The second half alone: past the warm-up (and, with a short key
    # retention, once keys expire as fast as they are made) growth should stop.
    middle = next((s for s in samples if s[0] >= last[0] / 2), None)
    if middle is not None and len(middle) >= 6 and len(last) >= 6 and last[0] - middle[0] >= 60:
        half_hours = (last[0] - middle[0]) / 3600
        late.append((process, int(middle[0] // 60), (last[1] - middle[1]) / half_hours,
                     (last[3] - middle[3]) / 1024 / half_hours,
                     (last[4] - middle[4]) / 1024 / half_hours))
    if len(first) >= 6 and len(last) >= 6:
        heap.append((process, first[4] / 1024, last[4] / 1024, (last[4] - first[4]) / 1024 / hours,
                     last[5] / 1024, (last[5] - first[5]) / 1024 / hours))
print()
print("Growth per hour (from minute 1 to the end)")
print("| process | threads/h | descriptors/h | resident MiB/h |")
print("|---|---|---|---|")
if not growth:
    print("| (run of 2 minutes at least needed) | | | |")
for process, t, d, r in growth:
    print(f"| {process} | {t:+.0f} | {d:+.0f} | {r:+.1f} |")
if heap:
    # What the program holds (in use) against what malloc keeps from the
    # system (held): resident memory that grows while the heap in use stays
    # is free memory kept by malloc's arenas, not objects.
    print()
    print("Heap per process (malloc, MiB, from minute 1 to the end)")
    print("| process | in use at minute 1 | in use at the end | in use/h | held at the end | held/h |")
    print("|---|---|---|---|---|---|")
    for process, a, b, g, h, hg in heap:
        print(f"| {process} | {a:.1f} | {b:.1f} | {g:+.1f} | {h:.1f} | {hg:+.1f} |")
if late:
    print()
    print("Growth per hour over the second half of the run")
    print("| process | from minute | threads/h | resident MiB/h | heap in use MiB/h |")
    print("|---|---|---|---|---|")
    for process, since, t, r, h in late:
        print(f"| {process} | {since} | {t:+.0f} | {r:+.1f} | {h:+.1f} |")
EOF
exit "$status"
