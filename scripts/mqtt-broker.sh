# A real mosquitto broker for the end-to-end tests, benchmarks and the demo
# (sourced): started on 127.0.0.1 at a free port with a configuration of its
# own, anonymous or with one user in a password file made by mosquitto_passwd,
# and stopped by broker_stop (call it from the caller's EXIT trap). Never a
# system service; nothing is left running.
#
#   . scripts/mqtt-broker.sh
#   broker_start DIR                 # anonymous access; sets broker_url (127.0.0.1:PORT) and broker_pid
#   broker_start DIR USER PASSWORD   # only USER with PASSWORD may connect
#   broker_stop

broker_pid=""
broker_url=""

broker_program() {  # the broker lives in sbin, which a normal user's PATH may lack
  command -v mosquitto 2>/dev/null || { [ -x /usr/sbin/mosquitto ] && echo /usr/sbin/mosquitto; }
}

broker_start() {
  local dir=${1:?broker_start DIR [USER PASSWORD]} user=${2:-} password=${3:-}
  local program passwd port auth attempt
  program=$(broker_program) || true
  if [ -z "$program" ]; then
    echo "mqtt-broker: mosquitto is not installed (scripts/bootstrap installs it)" >&2
    return 1
  fi
  mkdir -p "$dir"
  auth="allow_anonymous true"
  if [ -n "$user" ]; then
    passwd=$(command -v mosquitto_passwd || echo /usr/bin/mosquitto_passwd)
    rm -f "$dir/passwd"
    "$passwd" -c -b "$dir/passwd" "$user" "$password" >/dev/null 2>&1 || {
      echo "mqtt-broker: mosquitto_passwd failed" >&2
      return 1
    }
    auth="allow_anonymous false
password_file $dir/passwd"
  fi
  for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$dir/mosquitto.conf" <<EOF
listener $port 127.0.0.1
$auth
persistence false
set_tcp_nodelay true
user $(id -un)
log_dest stderr
EOF
    "$program" -c "$dir/mosquitto.conf" 2>>"$dir/broker.log" &
    broker_pid=$!
    local i
    for i in $(seq 100); do  # up to 5 s until it listens
      if ! kill -0 "$broker_pid" 2>/dev/null; then break; fi  # it gave up (port taken?)
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        broker_url="127.0.0.1:$port"
        return 0
      fi
      sleep 0.05
    done
    kill "$broker_pid" 2>/dev/null
    wait "$broker_pid" 2>/dev/null
    broker_pid=""
  done
  echo "mqtt-broker: mosquitto did not start; see $dir/broker.log" >&2
  return 1
}

broker_stop() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null
    wait "$broker_pid" 2>/dev/null
  fi
  broker_pid=""
  broker_url=""
}
