#!/bin/bash
# The desktop window end to end, under a virtual X display:
#  1. type a free port, press Start, put and get over HTTP, screenshot,
#     close the window: the process exits 0 and the state file keeps the
#     queue's positions;
#  2. a port already taken: Start fails and can be pressed again; with a
#     free port typed, the second press serves HTTP; Escape does not close
#     the window;
#  3. SIGTERM closes the window like its close box: exit 0, state saved.
# Usage: window_e2e.sh QUEUESERVER_BINARY BUILD_DIR
# Exit 0 on success, 1 on a failed check, 77 (skipped) when a tool is
# missing. The screenshot is left at BUILD_DIR/window.png.
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 QUEUESERVER_BINARY BUILD_DIR" >&2
  exit 2
fi
BINARY=$(realpath "$1")
OUT_DIR=$(realpath "$2")

for tool in xvfb-run xauth Xvfb xdotool xprop curl python3 import; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not installed" >&2
    exit 77
  fi
done

# Re-run inside a fresh virtual display of known size.
if [ -z "${QS_E2E_DISPLAY_READY:-}" ]; then
  exec env QS_E2E_DISPLAY_READY=1 xvfb-run -a -s "-screen 0 1024x768x24" \
    bash "$0" "$@"
fi

export LC_ALL=C.UTF-8
WORK=$(mktemp -d /tmp/qs_window_e2e.XXXXXX)
SERVER_PID=""
BLOCKER_PID=""

cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  if [ -n "$BLOCKER_PID" ] && kill -0 "$BLOCKER_PID" 2>/dev/null; then
    kill "$BLOCKER_PID" 2>/dev/null
    wait "$BLOCKER_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

TITLE="高性能消息队列server"
# conf/队列记忆.txt: the name in UTF-8 (the content is GBK).
STATE_NAME="队列记忆.txt"
# "入队位置" in GBK: the key that holds every queue's put position.
PUT_KEY=$(printf '\xc8\xeb\xb6\xd3\xce\xbb\xd6\xc3')

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

trace_has() { grep -qF -- "$2" "$WORK/$1.out"; }

# start_server NAME: runs the program in its own directory; sets SERVER_PID
# and WINDOW once the window is up.
start_server() {
  mkdir -p "$WORK/$1"
  QS_WINDOW_TRACE=1 "$BINARY" --dir "$WORK/$1" \
    >"$WORK/$1.out" 2>"$WORK/$1.err" &
  SERVER_PID=$!
  wait_for 15 trace_has "$1" 'button "启动" enabled' ||
    fail "$1: no window (trace)"
  WINDOW=""
  # The UTF-8 title is in _NET_WM_NAME; xdotool's name search reads only
  # WM_NAME, so it narrows the candidates and xprop confirms the title.
  find_window() {
    local w
    for w in $(xdotool search --name 'server$' 2>/dev/null); do
      if xprop -id "$w" _NET_WM_NAME 2>/dev/null |
          grep -qF "= \"$TITLE\""; then
        WINDOW=$w
        return 0
      fi
    done
    return 1
  }
  wait_for 10 find_window || fail "$1: no window titled $TITLE"
  sleep 0.3  # let it draw before the first input
}

# type_port PORT: replaces the port box's text.
type_port() {
  xdotool mousemove --window "$WINDOW" 68 20 click 1 2>/dev/null
  xdotool key --clearmodifiers ctrl+a 2>/dev/null
  xdotool type --delay 20 "$1" 2>/dev/null
}

press_start() {
  xdotool mousemove --window "$WINDOW" 132 20 click 1 2>/dev/null
}

# wait_exit: waits for the process to end; its exit status is left in
# EXIT_STATUS.
wait_exit() {
  wait_for 20 eval '! kill -0 "$SERVER_PID" 2>/dev/null' ||
    fail "process still running 20 s after it was asked to close"
  wait "$SERVER_PID"
  EXIT_STATUS=$?
  SERVER_PID=""
}

# close_window: asks the window to close the way a window manager's close
# box does (WM_DELETE_WINDOW), then waits for the process; its exit status
# is left in EXIT_STATUS.
close_window() {
  python3 - "$WINDOW" <<'PY' || fail "could not send WM_DELETE_WINDOW"
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                         ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

display = x.XOpenDisplay(None)
if not display:
    sys.exit(1)
window = int(sys.argv[1])
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x.XFlush(display)
x.XCloseDisplay(display)
PY
  wait_exit
}

# put_and_get PORT DATA: one message in and out of queue e2e.
put_and_get() {
  local put get
  put=$(curl -s --max-time 5 "http://127.0.0.1:$1/type=put&name=e2e&data=$2") ||
    fail "put on port $1: no answer"
  case "$put" in *'"state":1'*) ;; *) fail "put on port $1 answered: $put" ;; esac
  get=$(curl -s --max-time 5 "http://127.0.0.1:$1/type=get&name=e2e") ||
    fail "get on port $1: no answer"
  case "$get" in *"$2|"*) ;; *) fail "get on port $1 answered: $get" ;; esac
}

# --- 1: start, serve, close; the state survives in conf/.
PORT=$(free_port)
start_server run1
type_port "$PORT"
press_start
wait_for 10 trace_has run1 'button "启动成功" disabled' ||
  fail "run1: Start on port $PORT did not succeed"
trace_has run1 "start on port $PORT" || fail "run1: started on the wrong port"
put_and_get "$PORT" hello
# The status line under the controls follows within a second or two: one
# queue, nothing waiting.
wait_for 5 trace_has run1 'status "队列 1   等待消息 0   请求/秒 ' ||
  fail "run1: the status line did not show the queue"
import -window root "$OUT_DIR/window.png" || fail "screenshot failed"
# The state file is rewritten about once a second; the graceful close
# writes it a last time, so the get's position must be there at once.
close_window
[ "$EXIT_STATUS" -eq 0 ] || fail "run1: exit status $EXIT_STATUS after close"
STATE_FILE="$WORK/run1/conf/$STATE_NAME"
[ -f "$STATE_FILE" ] || fail "run1: no state file conf/队列记忆.txt"
LC_ALL=C grep -qF "\"$PUT_KEY\":{\"e2e\":1}" "$STATE_FILE" ||
  fail "run1: state file lacks the put position: $(cat "$STATE_FILE")"
echo "ok: start, put/get on $PORT, graceful close, state file"

# --- 2: a taken port fails; a second press on a free port serves.
TAKEN=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
time.sleep(60)' "$TAKEN" &
BLOCKER_PID=$!
taken_is_listening() { curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$TAKEN/" ; [ $? -ne 7 ]; }
wait_for 5 taken_is_listening || fail "could not occupy port $TAKEN"

start_server run2
type_port "$TAKEN"
press_start
wait_for 10 trace_has run2 'button "启动失败" enabled' ||
  fail "run2: Start on taken port $TAKEN did not fail"
PORT=$(free_port)
type_port "$PORT"
press_start
wait_for 10 trace_has run2 'button "启动成功" disabled' ||
  fail "run2: second Start on port $PORT did not succeed"
put_and_get "$PORT" again
xdotool key Escape 2>/dev/null  # the pointer is over the window
sleep 0.5
kill -0 "$SERVER_PID" 2>/dev/null || fail "run2: Escape closed the window"
close_window
[ "$EXIT_STATUS" -eq 0 ] || fail "run2: exit status $EXIT_STATUS after close"
echo "ok: taken port fails, retry on $PORT serves, Escape ignored"

# --- 3: SIGTERM ends the process as gracefully as the close box.
PORT=$(free_port)
start_server run3
type_port "$PORT"
press_start
wait_for 10 trace_has run3 'button "启动成功" disabled' ||
  fail "run3: Start on port $PORT did not succeed"
put_and_get "$PORT" bye
kill -TERM "$SERVER_PID"
wait_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "run3: exit status $EXIT_STATUS after SIGTERM"
LC_ALL=C grep -qF "\"$PUT_KEY\":{\"e2e\":1}" "$WORK/run3/conf/$STATE_NAME" ||
  fail "run3: state file lacks the put position after SIGTERM"
echo "ok: SIGTERM closes gracefully"
