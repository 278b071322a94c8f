# A real mosquitto broker for the end-to-end tests, benchmarks and the demo
# (sourced): started on 127.0.0.1 at a free port with a configuration of its
# own, anonymous or with one user in a password file made by mosquitto_passwd,
# and stopped by broker_stop (call it from the caller's EXIT trap). Never a
# system service; nothing is left running.
#
#   . scripts/mqtt-broker.sh
#   broker_start DIR                 # anonymous access; sets broker_url (127.0.0.1:PORT) and broker_pid
#   broker_start DIR USER PASSWORD   # only USER with PASSWORD may connect
#   broker_stop                      # every broker started here
#
# Several brokers: keep broker_url and broker_pid of each after its start.
# BROKER_CONF_EXTRA (text) is added to the configuration of the brokers
# started while it is set, such as a bridge from broker_bridge_conf.
#   broker_bridge_conf NAME URL USER PASSWORD [CLIENT_SUB CLIENT_PUB]
#                                    # a bridge to the broker at URL for one topic pair
#                                    # (default: the clients' qzbps_client and qzbps_server)
#   broker_restart DIR PID           # PID (the broker of DIR) ended and started again on its port

broker_pid=""
broker_url=""
broker_all_pids=()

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
${BROKER_CONF_EXTRA:-}
EOF
    chmod 600 "$dir/mosquitto.conf"  # a bridge's password may be in it
    broker_run "$program" "$dir" "$port" && return 0
  done
  echo "mqtt-broker: mosquitto did not start; see $dir/broker.log" >&2
  return 1
}

# broker_run PROGRAM DIR PORT: starts the broker of DIR's configuration and
# waits until it listens on PORT (sets broker_pid and broker_url)
broker_run() {
  local program=$1 dir=$2 port=$3 i
  "$program" -c "$dir/mosquitto.conf" 2>>"$dir/broker.log" &
  broker_pid=$!
  for i in $(seq 100); do  # up to 5 s until it listens
    if ! kill -0 "$broker_pid" 2>/dev/null; then break; fi  # it gave up (port taken?)
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      broker_url="127.0.0.1:$port"
      broker_all_pids+=("$broker_pid")
      return 0
    fi
    sleep 0.05
  done
  kill "$broker_pid" 2>/dev/null
  wait "$broker_pid" 2>/dev/null
  broker_pid=""
  return 1
}

broker_bridge_conf() {
  local name=${1:?broker_bridge_conf NAME URL USER PASSWORD [CLIENT_SUB CLIENT_PUB]} url=$2 user=$3 password=$4
  local sub=${5:-qzbps_client} pub=${6:-qzbps_server}
  # the clients on this broker publish requests on their publish topic and
  # read the devices' packets on their subscribe topic; the devices are on
  # the other broker
  cat <<EOF
connection $name
address $url
remote_clientid $name
remote_username $user
remote_password $password
cleansession true
restart_timeout 1
topic $pub out 0
topic $sub in 0
EOF
}

broker_restart() {
  local dir=${1:?broker_restart DIR PID} pid=${2:?broker_restart DIR PID} port attempt p kept=()
  port=$(sed -n 's/^listener \([0-9]*\) .*/\1/p' "$dir/mosquitto.conf")
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  for p in "${broker_all_pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  broker_all_pids=("${kept[@]}")
  for attempt in $(seq 20); do  # the port may take a moment to be free again
    broker_run "$(broker_program)" "$dir" "$port" && return 0
    sleep 0.25
  done
  echo "mqtt-broker: mosquitto did not start again; see $dir/broker.log" >&2
  return 1
}

broker_stop() {
  local p
  for p in "${broker_all_pids[@]}" $broker_pid; do kill "$p" 2>/dev/null; done
  for p in "${broker_all_pids[@]}" $broker_pid; do wait "$p" 2>/dev/null; done
  broker_all_pids=()
  broker_pid=""
  broker_url=""
}
