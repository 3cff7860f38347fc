# The cases run inside the guest, against the kernel's 8250 driver (ttyS1, its UART in
# loopback mode) and its ftdi_sio driver (ttyUSB0, an FT232 whose far end the host holds).
# Everything goes back on the console in lines the host test reads:
#   @@ result KEY VALUE     one fact
#   @@ blob NAME            what a program showed, in base64, up to "@@ end"
#   @@ host ACTION ARGS     the host does something (sends a break, unplugs the adapter) and
#                           answers with one line on the console when it is done
#   @@ time NAME SECONDS    how long a case took
# The guest checks nothing itself; every expectation is the host test's.

S=/tmp/zvx.sock
export ZVX_DRIVER=$S
stty -F /dev/console -echo 2>/dev/null

result() { echo "@@ result $*"; }
blob() {
  echo "@@ blob $1"
  base64 <"$2"
  echo "@@ end"
}
host() {
  echo "@@ host $*"
  read -r answer
  result "host-$1" "$answer"
}
uptime_s() { cut -d' ' -f1 /proc/uptime; }
begin() { case_name=$1; case_start=$(uptime_s); }
finish() { echo "@@ time $case_name $(awk "BEGIN { print $(uptime_s) - $case_start }")"; }
# Repeats a command until its output holds a text, up to a number of tries a tenth of a second
# apart; what it last said is in /tmp/until.out.
until_shows() {
  text=$1 tries=$2
  shift 2
  while [ "$tries" -gt 0 ]; do
    "$@" >/tmp/until.out 2>&1
    grep -q -- "$text" /tmp/until.out && return 0
    tries=$((tries - 1))
    sleep 0.1
  done
  return 1
}
menu() { printf "$1" | svcmenu; }  # svcmenu driven through a pipe
port_status() { menu "kd\n$1\nkq\n"; }
# One look at a port's status word as svcmenu's D shows it, as result KEY.
status_result() { result "$1" "$(port_status "$2" | grep 'Return value')"; }
status_line() { zvxd status --socket $S | grep -A1 "^ *$1 "; }
# True once the uptime has passed a time in seconds.
past() { awk "BEGIN { exit !($(uptime_s) >= $1) }"; }
# Looks at port 0's status word until each named line is as given (CTS=1 up, RI=0 down), up
# to 5 s; the look that first shows them is in $look.
look_until() {
  deadline=$(awk "BEGIN { print $(uptime_s) + 5 }")
  while :; do
    look=$(port_status 0 | grep 'Return value')
    bits=" $(echo "$look" | sed -n 's/.*(\(.*\)).*/\1/p') "
    as_set=1
    for want in "$@"; do
      case "$bits" in *" ${want%=*} "*) up=1 ;; *) up=0 ;; esac
      [ "$up" = "${want#*=}" ] || as_set=0
    done
    [ $as_set = 1 ] && return 0
    past "$deadline" && return 1
    sleep 0.05
  done
}
# Waits, up to 10 s, until the ports named have nothing out and nothing on the way in, and
# their status lines stay the same (nothing more arrives) over two looks.
until_settled() {
  deadline=$(awk "BEGIN { print $(uptime_s) + 10 }")
  before=
  while :; do
    now=$(for p in "$@"; do status_line "$p"; done)
    settled=1
    echo "$now" | grep "waiting in" | grep -qv ", 0 out$" && settled=0
    case "$now" in *"on the way in"*) settled=0 ;; esac
    [ "$now" = "$before" ] || settled=0
    [ $settled = 1 ] && return 0
    past "$deadline" && return 1
    before=$now
    sleep 0.1
  done
}

# --- the devices and the driver ---
begin setup
guest_helper loop /dev/ttyS1
result uart-loop $?
tries=300
while [ ! -e /dev/ttyUSB0 ] && [ $tries -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
result ftdi-present "$(ls /dev/ttyUSB0 2>&1)"
chmod 666 /dev/ttyS1
zvxd --foreground --socket $S --port 0=tty:/dev/ttyS1 --port 1=tty:/dev/ttyUSB0,baud=115200 \
  --port 2=loop 2>/tmp/zvxd.log &
zvxd_pid=$!
until_shows "far end" 100 zvxd status --socket $S
result zvxd-started $?
finish

# --- exclusive use: a second driver, and a program of another user, are refused ---
begin exclusive
zvxd --foreground --socket /tmp/other.sock --port 0=tty:/dev/ttyS1 2>/tmp/second.err
result second-zvxd-status $?
blob second-zvxd /tmp/second.err
result other-user-open "$(guest_helper open /dev/ttyS1 65534)"
finish

# --- 8250: loopcheck at three rates, packets of a few ticks each ---
# Port 2, zvxd's own loopback plug at the same rate, runs beside it as the reference for what
# the machine itself adds to a cycle; port 1 (the adapter, whose far end sends nothing back)
# is marked once and left out.
for row in "9600 256" "38400 1024" "115200 1024"; do
  set -- $row
  begin "loopcheck-$1"
  # The run before ended with its last packet still on its way: left in the queues, it would
  # be read first and make a cycle look faster than the line. Once it is in, both queues are
  # flushed.
  until_settled 0 2
  menu "kg\n0\nkg\n2\nkq\n" >/dev/null
  lineconf COM1:$1,n,8,1 && lineconf COM3:$1,n,8,1
  result "loopcheck-$1-lineconf" $?
  guest_helper pty 5 /tmp/loopcheck.out loopcheck l=$2 s=0 f=2
  result "loopcheck-$1-status" $?
  blob "loopcheck-$1" /tmp/loopcheck.out
  finish
done

# --- 8250: settings as the kernel holds them; a rate the divisor cannot reach is refused ---
begin lineconf
for row in "19200,e,7,1 uart" "2400,o,8,2 uart" "14400,n,8,1 uart" "31250,n,8,1 uart" \
  "1200,n,7,2 uart" "1500000,n,8,1 uart" "31250,n,8,1 ftdi" "115200,n,8,1 ftdi" \
  "1000000,n,8,1 ftdi" "3500000,n,8,1 ftdi"; do
  set -- $row
  if [ "$2" = uart ]; then com=COM1 dev=/dev/ttyS1; else com=COM2 dev=/dev/ttyUSB0; fi
  lineconf $com:$1 >/tmp/lineconf.out
  status=$?
  result "lineconf-$2-$1" "status=$status device=$(guest_helper settings $dev) shown=$(lineconf $com | tr -s '\n\t-' ' ')"
done
lineconf COM1:115200,n,8,1
finish

# --- 8250: the lines in loopback mode: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2 to CD ---
begin lines
for row in "1 1" "0 1" "0 0" "1 0" "1 1"; do
  set -- $row
  menu "kl\n0\n$1\n$2\nkq\n" >/dev/null
  # The link looks at the lines every 10 ms: the first look that shows the change shows its
  # deltas, the next one none.
  look_until DSR=$1 CTS=$2
  result "lines-$1$2-first" "$look"
  status_result "lines-$1$2-second" 0
  result "lines-$1$2-device" "$(guest_helper lines /dev/ttyS1)"
done
guest_helper out1 /dev/ttyS1 on
look_until RI=1
result lines-out1-on "$look"
guest_helper out1 /dev/ttyS1 off
look_until RI=0
result lines-out1-off "$look"
finish

# --- 8250: a break from the far end ---
begin break
port_status 0 >/dev/null
result break-count-before "$(guest_helper breaks /dev/ttyS1)"
host break
until_shows BRK_INTERRUPT 100 port_status 0
result break-seen $?
result break-status "$(grep 'Return value' /tmp/until.out)"
result break-count-after "$(guest_helper breaks /dev/ttyS1)"
status_result break-status-next 0
finish

# --- FTDI: 64 KB each way at once at 1,000,000, portdump capturing what the host writes ---
begin ftdi-exchange
# CTS/RTS: a portdump slower than the line holds the far end instead of losing bytes.
lineconf COM2:1000000,n,8,1,c
result ftdi-exchange-device "$(guest_helper settings /dev/ttyUSB0)"
head -c 65536 /dev/urandom >/tmp/out.bin
result ftdi-sent-sum "$(sha256sum </tmp/out.bin | cut -d' ' -f1)"
# A named file is a DOS text file: LF is stored as CR LF.
portdump p=1 f=/tmp/in.txt >/tmp/portdump.out 2>&1 &
dump_pid=$!
host ftdi-exchange 65536
portfeed p=1 </tmp/out.bin >/tmp/portfeed.out 2>&1
result ftdi-portfeed "status=$? $(tr '\n' ' ' </tmp/portfeed.out)"
host ftdi-drained 65536
# Everything the host wrote has left it; once the port has nothing queued or on its way in at
# two looks a second apart, portdump has had it all (its file is written in blocks, so its
# size tells nothing until it closes).
quiet=0 tries=600
while [ $quiet -lt 2 ] && [ $tries -gt 0 ]; do
  if status_line 1 | grep -q " 0 waiting in" && ! status_line 1 | grep -q "on the way in"; then
    quiet=$((quiet + 1))
  else
    quiet=0
  fi
  sleep 1
  tries=$((tries - 1))
done
kill -INT $dump_pid
wait $dump_pid
result ftdi-portdump "status=$? $(tr '\n' ' ' </tmp/portdump.out)"
result ftdi-received "size=$(stat -c %s /tmp/in.txt) sum=$(sha256sum </tmp/in.txt | cut -d' ' -f1)"
status_line 1 >/tmp/status.out
blob ftdi-status /tmp/status.out
finish

# --- FTDI: pulled out mid-transfer, then put back ---
begin unplug
# No flow control: with CTS/RTS, every character for a pulled adapter would wait the whole
# output time-out for a CTS that never comes.
lineconf COM2:57600,e,7,1,n
menu "kl\n1\n0\n1\nkq\n" >/dev/null
result unplug-before "$(guest_helper settings /dev/ttyUSB0) $(guest_helper lines /dev/ttyUSB0)"
head -c 65536 /dev/zero | tr '\0' 'z' >/tmp/long.txt
portfeed p=1 </tmp/long.txt >/tmp/portfeed.out 2>&1 &
feed_pid=$!
sleep 0.5
host unplug
until_shows "gone" 300 status_line 1
result unplug-gone $?
blob unplug-status /tmp/until.out
result unplug-node "$(ls /dev/ttyUSB0 2>&1)"
status_result unplug-port1 1
status_result unplug-port0 0
# G first: loopcheck's last packet may still wait in port 2's queue.
menu "kg\n2\nkb\n2\n!\nkc\n2\nkq\n" >/tmp/first.out
result unplug-port2 "$(grep 'Character is' /tmp/first.out)"
wait $feed_pid
result unplug-portfeed "status=$? $(cat /tmp/portfeed.out | tr '\n' ' ')"
host replug
until_shows "came back" 300 status_line 1
result replug-back $?
blob replug-status /tmp/until.out
result replug-device "$(guest_helper settings /dev/ttyUSB0) $(guest_helper lines /dev/ttyUSB0)"
status_result replug-port1 1
echo "after the return" >/tmp/short.txt
portfeed p=1 </tmp/short.txt >/dev/null 2>&1
host ftdi-expect "after the return"
finish

kill -TERM $zvxd_pid
wait $zvxd_pid
result zvxd-exit $?
blob zvxd-log /tmp/zvxd.log
