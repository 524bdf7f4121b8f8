#!/bin/bash
# The NAT lab: network namespaces on an "internet" bridge of documentation addresses, with
# coturn, the test signaling server and the rendezvous relay on the public side and hosts
# behind NAT routers made with nftables. Nothing is attached to the root namespace, so no
# packet of the lab can leave it.
#
#   natlab.sh pair ID KIND_A KIND_B      sites a and b, with coturn, signaling (and the relay
#                                        when a build has one): the quick way to try things
#   natlab.sh up ID [options] SITE...    a whole lab: net, services, sites, wait
#   natlab.sh down ID                    remove every process and namespace of lab ID
#   natlab.sh exec ID HOST CMD...        run a command on a host
#   natlab.sh placeholder ID             packets sent towards 198.18.0.1 in the lab
#   natlab.sh counter ID NS NAME         a counter of namespace NS (inet, r-SITE)
#   natlab.sh list | sweep               lab ids present | remove labs whose owner has exited
# Building blocks (what up runs; a test fixture runs them one by one):
#   natlab.sh net ID [--dir DIR]         the internet bridge and the services' namespace
#   natlab.sh sites ID SITE...           the sites, on a lab made by net
#   natlab.sh service ID NAME [--dir DIR] [ARG...]   run one service in the foreground:
#                                        turn SECRET | signal [OPTION...] | relay BIN [OPTION...]
#   natlab.sh delay ID PORT MS [--dir DIR]  delay a link in the foreground (a "link" line of sites)
#   natlab.sh wait ID [--dir DIR] NAME...  until the named services, delay-PORT or the links
#                                        (links) are up
# Or source this file and call the natlab_* functions.
#
# ID: lower-case letters and digits. Every namespace of a lab is named vl-ID-..., so labs with
# different ids never meet. An id of the form pPIDnN belongs to process PID (see sweep).
#
# SITE: NAME:KIND[:N[:MS]], N hosts (default 1), MS milliseconds of delay each way between the
# site and the internet (vde wirefilter; this kernel has no netem); NAME of lower-case letters
# and digits.
#   open  the hosts sit on the internet bridge with public addresses, no NAT
#   pr    port-preserving masquerade with address-and-port-dependent filtering
#   sym   symmetric NAT (masquerade fully-random)
#   blk   UDP from the LAN dropped, TCP through a pr NAT
# The hosts of a NATed site share one LAN bridge (multicast passes between them; the router
# forwards none). One host is named NAME, several NAME-1 ... NAME-N.
#
# up options: --dir DIR (logs and pid files; default ${TMPDIR:-/tmp}/vorna-natlab-ID),
#   --turn [--secret S] (coturn, shared-secret credentials, random secret by default),
#   --signal [--signal-arg A]... (the test signaling server with these extra options),
#   --relay BIN [--relay-arg A]... (the rendezvous relay program).
#
# Addresses: 203.0.113.1 is the internet namespace, every public host's gateway; it forwards
# nothing, so packets to any other address vanish there. Services: ws://203.0.113.10:8080/ws
# (its /_test/ routes answer only on 127.0.0.1:8080 inside the services' namespace), the relay
# on 203.0.113.10:8443, coturn on 203.0.113.20:3478 (UDP and TCP, realm vorna.lab, relay ports
# 50000-59999). Routers' WAN and open hosts from 203.0.113.100 on, in the order given; the LAN
# of the k-th site (from 1) is 10.k.0.0/24 with the router on .1 and hosts from .10. Programs
# run on a host with "ip netns exec" see the lab's resolver (natlab_resolver).

NATLAB_GW=203.0.113.1
NATLAB_SVC_IP=203.0.113.10
NATLAB_TURN_IP=203.0.113.20
NATLAB_TURN_PORT=3478
NATLAB_SIGNAL_PORT=8080
NATLAB_RELAY_PORT=8443
NATLAB_REALM=vorna.lab
NATLAB_PLACEHOLDER=198.18.0.1
NATLAB_TURN_PORTS=50000-59999
NATLAB_FIRST_PUBLIC=100
NATLAB_SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
NATLAB_REPO=$(dirname "$(dirname "$NATLAB_SCRIPT")")

natlab_die() { echo "natlab: $*" >&2; return 1; }

natlab_ns() { echo "vl-$1-$2"; }

natlab_default_dir() { echo "${TMPDIR:-/tmp}/vorna-natlab-$1"; }

natlab_check_id() {
  [[ ${1:-} =~ ^[a-z0-9]+$ ]] || natlab_die "bad lab id '${1:-}' (lower-case letters and digits)"
}

# Runs a command inside a namespace, network only (cheaper than ip netns exec).
natlab_in() { local ns=$1; shift; nsenter --net="/run/netns/$ns" "$@"; }

# sysctl settings and an nft ruleset (on stdin) in one visit to the namespace. Bridged frames
# stay out of the IP hooks: br_netfilter would send them through conntrack and the filters.
natlab_configure() {
  local ns=$1; shift
  natlab_in "$ns" sh -c 'sysctl -qw "$@" && exec nft -f -' sh "$@" \
    net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-ip6tables=0 \
    net.bridge.bridge-nf-call-arptables=0
}

natlab_namespaces() { ip netns list | awk '{print $1}' | grep "^vl-$1-"; }

# The internet (namespace inet: bridge br0, 203.0.113.1, no forwarding) and the services'
# host (namespace pub: 203.0.113.10 and .20). inet counts packets to the placeholder unless
# they come from a router's WAN address (the router counted them already).
natlab_net() {
  if [ -n "$(natlab_namespaces "$1")" ]; then natlab_die "lab $1 exists (natlab.sh down $1)"; return 1; fi
  natlab_net_make "$1" || { natlab_down "$1"; return 1; }
}

natlab_net_make() {
  local id=$1 inet pub
  inet=$(natlab_ns "$id" inet) pub=$(natlab_ns "$id" pub)
  ip -b - <<EOF || return 1
netns add $inet
netns add $pub
EOF
  ip -n "$inet" -b - <<EOF || return 1
link set lo up
link add br0 type bridge mcast_snooping 0
addr add $NATLAB_GW/24 dev br0
link set br0 up
link add pub type veth peer name eth0 netns $pub
link set pub master br0 up
EOF
  # A default route even where nothing lies beyond: without one a send to an unknown address
  # fails with ENETUNREACH, and coturn drops an allocation on that error.
  ip -n "$pub" -b - <<EOF || return 1
link set lo up
addr add $NATLAB_SVC_IP/24 dev eth0
addr add $NATLAB_TURN_IP/24 dev eth0
link set eth0 up
route add default via $NATLAB_GW
EOF
  natlab_configure "$inet" net.ipv4.ip_forward=0 <<EOF || return 1
table ip natlab {
  set routers { type ipv4_addr; }
  counter placeholder { }
  chain count_in {
    type filter hook prerouting priority raw; policy accept;
    ip daddr $NATLAB_PLACEHOLDER ip saddr != @routers counter name "placeholder"
  }
}
EOF
  # The signaling server listens on loopback only; 203.0.113.10:8080 is forwarded to it.
  natlab_configure "$pub" net.ipv4.conf.all.route_localnet=1 <<EOF || return 1
table ip natlab {
  chain to_signal {
    type nat hook prerouting priority dstnat; policy accept;
    ip daddr $NATLAB_SVC_IP tcp dport $NATLAB_SIGNAL_PORT dnat to 127.0.0.1:$NATLAB_SIGNAL_PORT
  }
}
EOF
}

# The nft table of a router: NAT of its kind and the counters placeholder (packets from the
# LAN to 198.18.0.1), inbound_dropped (new packets from the internet) and udp_dropped (blk).
natlab_router_rules() {
  local kind=$1 masq=masquerade udp=""
  case $kind in
    pr) ;;
    sym) masq="masquerade fully-random" ;;
    blk) udp='iifname "lan" meta l4proto udp counter name "udp_dropped" drop' ;;
    *) natlab_die "unknown NAT kind $kind"; return 1 ;;
  esac
  cat <<EOF
table ip natlab {
  counter placeholder { }
  counter inbound_dropped { }
  counter udp_dropped { }
  chain count_in {
    type filter hook prerouting priority raw; policy accept;
    iifname "lan" ip daddr $NATLAB_PLACEHOLDER counter name "placeholder"
  }
  chain nat_out {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $masq
  }
  chain forward_filter {
    type filter hook forward priority filter; policy drop;
    $udp
    iifname "lan" oifname "wan" accept
    iifname "wan" oifname "lan" ct state established,related accept
    counter name "inbound_dropped"
  }
  chain input_filter {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new counter name "inbound_dropped" drop
  }
}
EOF
}

# Host names of a site: NAME for one host, NAME-1 ... NAME-N for several.
natlab_host_name() { if [ "$2" -eq 1 ]; then echo "$1"; else echo "$1-$3"; fi; }

# The sites, numbered from 1 in the order given. Prints one line a site and a host, and one
# a link to be delayed (natlab.sh delay does that):
#   site NAME KIND ROUTER_NS|- WAN|-
#   host NAME SITE NS ADDRESS PUBLIC_ADDRESS
#   link PORT MS
natlab_sites() {
  local id=$1; shift
  local inet s name kind n ms j names=() public=0
  inet=$(natlab_ns "$id" inet)
  [ -e "/run/netns/$inet" ] || { natlab_die "no lab $id (natlab.sh net $id first)"; return 1; }
  for s in "$@"; do
    IFS=: read -r name kind n ms <<<"$s"; n=${n:-1} ms=${ms:-0}
    [[ $name =~ ^[a-z0-9]+$ ]] || { natlab_die "bad site name in '$s'"; return 1; }
    [[ $ms =~ ^[0-9]{1,5}$ ]] || { natlab_die "bad delay in '$s'"; return 1; }
    [[ $kind =~ ^(open|pr|sym|blk)$ ]] || { natlab_die "bad NAT kind in '$s' (open, pr, sym, blk)"; return 1; }
    [[ $n =~ ^[1-9][0-9]?$ ]] || { natlab_die "bad host count in '$s' (1-99)"; return 1; }
    for j in "${names[@]}"; do [ "$j" = "$name" ] && { natlab_die "site $name given twice"; return 1; }; done
    names+=("$name")
    if [ "$kind" = open ]; then public=$((public + n)); else public=$((public + 1)); fi
  done
  [ $# -le 200 ] && [ $public -le 150 ] || { natlab_die "too many sites or public addresses"; return 1; }

  # Plan everything, then make it in a few batches: namespaces, the bridge's side of every
  # WAN link, each router, each host.
  local k=0 pub=$NATLAB_FIRST_PUBLIC h hns rns wan lan addr
  local nsadd="" inetb="" routers=() rbatch=() rkind=() hosts=() hbatch=() lines="" wans=""
  for s in "$@"; do
    IFS=: read -r name kind n ms <<<"$s"; n=${n:-1} ms=${ms:-0}; k=$((k + 1))
    if [ "$kind" = open ]; then
      lines+="site $name open - -"$'\n'
      for ((j = 1; j <= n; j++)); do
        h=$(natlab_host_name "$name" "$n" $j) hns=$(natlab_ns "$id" "h-$h") addr=203.0.113.$pub
        pub=$((pub + 1))
        nsadd+="netns add $hns"$'\n'
        inetb+="link add o$k-$j type veth peer name eth0 netns $hns"$'\n'"link set o$k-$j master br0 up"$'\n'
        hosts+=("$hns")
        hbatch+=("link set lo up"$'\n'"addr add $addr/24 dev eth0"$'\n'"link set eth0 up"$'\n'"route add default via $NATLAB_GW")
        lines+="host $h $name $hns $addr $addr"$'\n'
        [ "$ms" = 0 ] || lines+="link o$k-$j $ms"$'\n'
      done
      continue
    fi
    rns=$(natlab_ns "$id" "r-$name") wan=203.0.113.$pub lan=10.$k.0
    pub=$((pub + 1))
    nsadd+="netns add $rns"$'\n'
    inetb+="link add s$k type veth peer name wan netns $rns"$'\n'"link set s$k master br0 up"$'\n'
    wans+="${wans:+, }$wan"
    local rb="link set lo up"$'\n'"addr add $wan/24 dev wan"$'\n'"link set wan up"$'\n'
    rb+="route add default via $NATLAB_GW"$'\n'"link add lan type bridge mcast_snooping 0"$'\n'
    rb+="addr add $lan.1/24 dev lan"$'\n'"link set lan up"$'\n'
    lines+="site $name $kind $rns $wan"$'\n'
    [ "$ms" = 0 ] || lines+="link s$k $ms"$'\n'
    for ((j = 1; j <= n; j++)); do
      h=$(natlab_host_name "$name" "$n" $j) hns=$(natlab_ns "$id" "h-$h") addr=$lan.$((9 + j))
      nsadd+="netns add $hns"$'\n'
      rb+="link add p$j type veth peer name eth0 netns $hns"$'\n'"link set p$j master lan up"$'\n'
      hosts+=("$hns")
      hbatch+=("link set lo up"$'\n'"addr add $addr/24 dev eth0"$'\n'"link set eth0 up"$'\n'"route add default via $lan.1")
      lines+="host $h $name $hns $addr $wan"$'\n'
    done
    routers+=("$rns") rbatch+=("$rb") rkind+=("$kind")
  done

  [ -z "$nsadd" ] || ip -b - <<<"$nsadd" || return 1
  [ -z "$inetb" ] || ip -n "$inet" -b - <<<"$inetb" || return 1
  [ -z "$wans" ] || natlab_in "$inet" nft add element ip natlab routers "{ $wans }" || return 1
  # Routers and hosts are independent of each other: configure them side by side.
  local pids=() p rc=0 i
  for i in "${!routers[@]}"; do
    { ip -n "${routers[i]}" -b - <<<"${rbatch[i]}" &&
      natlab_router_rules "${rkind[i]}" | natlab_configure "${routers[i]}" net.ipv4.ip_forward=1; } &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  pids=()
  for i in "${!hosts[@]}"; do
    ip -n "${hosts[i]}" -b - <<<"${hbatch[i]}" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  [ $rc -eq 0 ] || { natlab_die "configuring the sites failed"; return 1; }
  for i in "${!hosts[@]}"; do natlab_resolver "${hosts[i]}" || return 1; done
  printf %s "$lines"
}

# The lab's resolver for programs started with "ip netns exec" on a host: the hosts file
# answers ipv4only.arpa as a network without NAT64 does (its two IPv4 addresses only), and any
# other name fails at once (no name server listens on the host's loopback), where the
# machine's own name server, unreachable from the lab, would keep a lookup waiting for its
# time-outs.
natlab_resolver() {
  local d=/etc/netns/$1
  mkdir -p "$d" || return 1
  printf '127.0.0.1 localhost\n::1 localhost\n192.0.0.170 ipv4only.arpa\n192.0.0.171 ipv4only.arpa\n' >"$d/hosts" &&
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$d/resolv.conf"
}

# Runs service NAME in the foreground inside the services' namespace, output in DIR/NAME.out
# and DIR/NAME.err, its pid (this process's: it becomes the service) in DIR/NAME.pid.
#   turn SECRET             coturn with that shared secret
#   signal [OPTION...]      the test signaling server with these extra options
#   relay BIN [OPTION...]   the rendezvous relay program BIN
natlab_service() {
  local id=$1 dir=$2 name=$3 pub; shift 3
  pub=$(natlab_ns "$id" pub)
  mkdir -p "$dir" || return 1
  # The pid and the output files come first, so that a start that fails shows in them.
  rm -f "$dir/$name.log"
  echo $$ >"$dir/$name.pid"
  exec </dev/null >"$dir/$name.out" 2>"$dir/$name.err"
  [ -e "/run/netns/$pub" ] || { natlab_die "no lab $id"; return 1; }
  local cmd=()
  case $name in
    turn)
      [ $# -eq 1 ] && [ -n "$1" ] || { natlab_die "usage: service ID turn SECRET"; return 1; }
      command -v turnserver >/dev/null || { natlab_die "turnserver is not installed (Debian coturn)"; return 1; }
      cmd=(turnserver -n --no-cli --no-tls --no-dtls --listening-ip=$NATLAB_TURN_IP
           --relay-ip=$NATLAB_TURN_IP --listening-port=$NATLAB_TURN_PORT --use-auth-secret
           --static-auth-secret="$1" --realm=$NATLAB_REALM --fingerprint
           --min-port=${NATLAB_TURN_PORTS%-*} --max-port=${NATLAB_TURN_PORTS#*-} --relay-threads=2
           --no-multicast-peers --userdb="$dir/turndb" --pidfile="$dir/turn.pid"
           --log-file="$dir/turn.log" --simple-log --no-stdout-log) ;;
    signal)
      command -v node >/dev/null || { natlab_die "node is not installed"; return 1; }
      cmd=(node "$NATLAB_REPO/tools/testservers/signal-server.mjs" --host 127.0.0.1
           --port $NATLAB_SIGNAL_PORT "$@") ;;
    relay)
      [ $# -ge 1 ] && [ -x "$1" ] || { natlab_die "no relay program at '${1:-}'"; return 1; }
      cmd=("$@" --listen $NATLAB_SVC_IP --port $NATLAB_RELAY_PORT) ;;
    *) natlab_die "unknown service $name (turn, signal, relay)"; return 1 ;;
  esac
  exec nsenter --net="/run/netns/$pub" "${cmd[@]}"
}

# Delays every frame on the internet's link PORT by MS milliseconds each way, until ended:
# PORT moves from br0 to a bridge of its own with tap a-PORT, vde_switch takes that tap, and
# wirefilter joins the switch to tap b-PORT on br0. This shell stays their parent and reaps
# them when natlab.sh down ends them; its pid is in DIR/delay-PORT.pid.
natlab_delay() {
  local id=$1 dir=$2 port=$3 ms=$4 inet
  inet=$(natlab_ns "$id" inet)
  mkdir -p "$dir" || return 1
  echo $$ >"$dir/delay-$port.pid"
  exec </dev/null >"$dir/delay-$port.out" 2>"$dir/delay-$port.err"
  [[ $port =~ ^(s[0-9]+|o[0-9]+-[0-9]+)$ ]] || { natlab_die "bad link $port"; return 1; }
  [[ $ms =~ ^[1-9][0-9]*$ ]] || { natlab_die "bad delay $ms"; return 1; }
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    { natlab_die "vde_switch and wirefilter are not installed (Debian vde2)"; return 1; }
  ip -n "$inet" -b - <<EOF || return 1
tuntap add a-$port mode tap
tuntap add b-$port mode tap
link add d-$port type bridge mcast_snooping 0
link set $port nomaster
link set $port master d-$port
link set a-$port master d-$port
link set b-$port master br0
link set d-$port up
link set a-$port up
link set b-$port up
EOF
  # Both read a console on stdin and stop at its end: a FIFO opened for reading and writing
  # never ends.
  local sock="$dir/vde-$port" hold="$dir/hold-$port" i
  rm -rf "$sock" "$hold"
  mkfifo "$hold" && exec 3<>"$hold" || return 1
  natlab_in "$inet" vde_switch --hub --tap "a-$port" --sock "$sock" <&3 &
  for ((i = 0; i < 6000; i++)); do [ -S "$sock/ctl" ] && break; sleep 0.01; done
  natlab_in "$inet" wirefilter -v "$sock:tap://b-$port" -d "$ms" <&3 &
  wait
}

# Whether the process in DIR/NAME.pid still runs (a zombie does not count).
natlab_alive() {
  local p; p=$(cat "$2/$1.pid" 2>/dev/null) || return 1
  [ -n "$p" ] && [ -r "/proc/$p/ns/net" ]
}

# Whether every link of the lab has its carrier and every bridge port forwards. A bridge
# enables a port only once the kernel has seen the port's carrier come, some time after it
# came: until then it drops the port's frames, which loses a first multicast datagram (a
# unicast one waits for ARP, which retries).
natlab_links_ready() {
  local ns p pids=() rc=0
  for ns in $(natlab_namespaces "$1"); do
    { ! ip -n "$ns" -o link show | grep -v ': lo:' | grep -Eq 'NO-CARRIER|state (DOWN|LOWERLAYERDOWN)' &&
      ! bridge -n "$ns" link show | grep -vq 'state forwarding'; } &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  return $rc
}

# Waits until each named service listens (links: until the links are up); fails at once, with
# its output, when one exits. The bound is one only a hang reaches.
natlab_wait() {
  local id=$1 dir=$2; shift 2
  local pub s pending deadline=$((SECONDS + ${NATLAB_READY_SECONDS:-60}))
  pub=$(natlab_ns "$id" pub)
  while :; do
    pending=()
    for s in "$@"; do
      case $s in
        turn) natlab_in "$pub" ss -Hlnu "src $NATLAB_TURN_IP:$NATLAB_TURN_PORT" | grep -q . &&
              natlab_in "$pub" ss -Hlnt "src $NATLAB_TURN_IP:$NATLAB_TURN_PORT" | grep -q . && continue ;;
        signal) grep -q "^listening $NATLAB_SIGNAL_PORT" "$dir/signal.out" 2>/dev/null && continue ;;
        relay) grep -q "listening on" "$dir/relay.err" 2>/dev/null && continue ;;
        links) natlab_links_ready "$id" && continue ;;
        delay-*) ip -n "$(natlab_ns "$id" inet)" -o link show "a-${s#delay-}" 2>/dev/null | grep -q LOWER_UP &&
                 ip -n "$(natlab_ns "$id" inet)" -o link show "b-${s#delay-}" 2>/dev/null | grep -q LOWER_UP &&
                 continue ;;
        *) natlab_die "unknown service $s"; return 1 ;;
      esac
      if [ "$s" != links ] && [ -s "$dir/$s.pid" ] && ! natlab_alive "$s" "$dir"; then
        natlab_die "$s exited: $(tail -n 5 "$dir/$s.err" "$dir/$s.out" "$dir/$s.log" 2>/dev/null)"
        return 1
      fi
      pending+=("$s")
    done
    [ ${#pending[@]} -eq 0 ] && return 0
    if [ $SECONDS -ge "$deadline" ]; then natlab_die "not listening: ${pending[*]}"; return 1; fi
    sleep 0.02
  done
}

# Starts a service in the background, in a session of its own so that it never holds up a
# shell's wait.
natlab_spawn() {
  setsid -f bash "$NATLAB_SCRIPT" "$@" </dev/null >/dev/null 2>&1
}

natlab_up() {
  local id=${1:-}; shift || true
  natlab_check_id "$id" || return 1
  local dir="" turn=0 secret="" signal=0 relay="" sargs=() rargs=() sites=() ready=()
  while [ $# -gt 0 ]; do
    case $1 in
      --dir) dir=$2; shift 2 ;;
      --turn) turn=1; shift ;;
      --secret) secret=$2; shift 2 ;;
      --signal) signal=1; shift ;;
      --signal-arg) sargs+=("$2"); shift 2 ;;
      --relay) relay=$2; shift 2 ;;
      --relay-arg) rargs+=("$2"); shift 2 ;;
      -*) natlab_die "unknown option $1"; return 1 ;;
      *) sites+=("$1"); shift ;;
    esac
  done
  [ -n "$dir" ] || dir=$(natlab_default_dir "$id")
  [ -n "$secret" ] || secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  mkdir -p "$dir" || return 1
  natlab_net "$id" || return 1
  if [ $turn = 1 ]; then natlab_spawn service "$id" turn --dir "$dir" "$secret"; ready+=(turn); fi
  if [ $signal = 1 ]; then natlab_spawn service "$id" signal --dir "$dir" "${sargs[@]}"; ready+=(signal); fi
  if [ -n "$relay" ]; then natlab_spawn service "$id" relay --dir "$dir" "$relay" "${rargs[@]}"; ready+=(relay); fi
  local out what port ms
  if ! out=$(natlab_sites "$id" "${sites[@]}"); then natlab_down "$id"; return 1; fi
  ready+=(links)
  while read -r what port ms; do
    [ "$what" = link ] || continue
    natlab_spawn delay "$id" "$port" "$ms" --dir "$dir"
    ready+=("delay-$port")
  done <<<"$out"
  if ! natlab_wait "$id" "$dir" "${ready[@]}"; then natlab_down "$id"; return 1; fi
  echo "lab $id $dir"
  echo "ns inet $(natlab_ns "$id" inet)"
  echo "ns pub $(natlab_ns "$id" pub)"
  printf '%s\n' "$out"
  [ $turn = 0 ] || echo "service turn $NATLAB_TURN_IP $NATLAB_TURN_PORT $NATLAB_REALM $secret"
  [ $signal = 0 ] || echo "service signal $NATLAB_SVC_IP $NATLAB_SIGNAL_PORT"
  [ -z "$relay" ] || echo "service relay $NATLAB_SVC_IP $NATLAB_RELAY_PORT"
}

# Every process inside the lab's namespaces: its services and whatever a test started there.
# One pass over /proc for all the lab's namespaces (ip netns pids makes one a namespace).
natlab_pids() {
  local inodes
  inodes=$(stat -L -c %i /run/netns/vl-"$1"-* 2>/dev/null) || [ -n "$inodes" ] || return 0
  stat -L -c '%i %n' /proc/[0-9]*/ns/net 2>/dev/null |
    awk -v set="$inodes" 'BEGIN { n = split(set, a, "\n"); for (i = 1; i <= n; i++) s[a[i]] = 1 }
                          ($1 in s) { split($2, p, "/"); print p[3] }'
}

# Removes the lab: first its processes (ip netns del leaves them running), then its
# namespaces, which take every veth and bridge with them.
natlab_down() {
  local id=${1:-}
  natlab_check_id "$id" || return 1
  local pids sig i ns
  for sig in TERM KILL; do
    pids=$(natlab_pids "$id")
    [ -z "$pids" ] && break
    kill -$sig $pids 2>/dev/null
    for ((i = 0; i < 300; i++)); do
      [ -z "$(natlab_pids "$id")" ] && break 2
      sleep 0.01
    done
  done
  [ -z "$(natlab_pids "$id")" ] || { natlab_die "processes of lab $id would not end"; return 1; }
  for ns in $(natlab_namespaces "$id"); do ip netns del "$ns"; done
  [ -z "$(natlab_namespaces "$id")" ] || { natlab_die "namespaces of lab $id left"; return 1; }
  rm -rf /etc/netns/vl-"$id"-*
}

# Packets counted by the named counter of namespace NS's natlab table.
natlab_counter() {
  local out
  out=$(natlab_in "$1" nft list counter ip natlab "$2" 2>/dev/null) || { natlab_die "no counter $2 in $1"; return 1; }
  sed -n 's/.*packets \([0-9]*\).*/\1/p' <<<"$out" | head -n 1
}

# Packets sent towards the placeholder address from anywhere in the lab.
natlab_placeholder() {
  natlab_check_id "$1" || return 1
  local ns total=0 c
  for ns in $(natlab_namespaces "$1" | grep -E -- "-(inet|r-[a-z0-9]+)$"); do
    c=$(natlab_counter "$ns" placeholder) || return 1
    total=$((total + c))
  done
  echo $total
}

natlab_exec() {
  local id=$1 host=$2; shift 2
  ip netns exec "$(natlab_ns "$id" "h-$host")" "$@"
}

natlab_list() { ip netns list | awk '{print $1}' | sed -n 's/^vl-\([a-z0-9]*\)-.*/\1/p' | sort -u; }

# Removes labs made by a process that has exited (ids pPIDnN).
natlab_sweep() {
  local id
  for id in $(natlab_list); do
    [[ $id =~ ^p([0-9]+)n[0-9]+$ ]] || continue
    [ -e "/proc/${BASH_REMATCH[1]}" ] || natlab_down "$id"
  done
}

natlab_pair() {
  local id=$1 ka=$2 kb=$3 relay=() bin
  for bin in "${NATLAB_RELAY:-}" "$NATLAB_REPO"/build/*/tools/relay/vorna-relay; do
    if [ -n "$bin" ] && [ -x "$bin" ]; then relay=(--relay "$bin"); break; fi
  done
  natlab_up "$id" --turn --signal "${relay[@]}" "a:$ka" "b:$kb"
}

# "--dir DIR" at the front of ARGS, or the default folder of lab ID: sets dir and shift_by.
natlab_dir_arg() {
  dir=$(natlab_default_dir "$1") shift_by=0
  if [ "${2:-}" = --dir ]; then dir=$3 shift_by=2; fi
}

natlab_main() {
  local cmd=${1:-} dir shift_by; shift || true
  case $cmd in
    up) natlab_up "$@" ;;
    pair) [ $# -eq 3 ] || { natlab_die "usage: pair ID KIND_A KIND_B"; return 2; }; natlab_pair "$@" ;;
    down) natlab_down "$@" ;;
    net) natlab_check_id "${1:-}" || return 2; natlab_net "$1" ;;
    sites) natlab_check_id "${1:-}" || return 2; natlab_sites "$@" ;;
    service)
      natlab_check_id "${1:-}" || return 2
      local id=$1 name=${2:-}; shift 2
      natlab_dir_arg "$id" "$@"; shift $shift_by
      natlab_service "$id" "$dir" "$name" "$@" ;;
    delay)
      natlab_check_id "${1:-}" || return 2
      local id=$1 port=${2:-} ms=${3:-}; shift 3
      natlab_dir_arg "$id" "$@"
      natlab_delay "$id" "$dir" "$port" "$ms" ;;
    wait)
      natlab_check_id "${1:-}" || return 2
      local id=$1; shift
      natlab_dir_arg "$id" "$@"; shift $shift_by
      natlab_wait "$id" "$dir" "$@" ;;
    placeholder) natlab_placeholder "$@" ;;
    counter) natlab_check_id "${1:-}" || return 2; natlab_counter "$(natlab_ns "$1" "$2")" "$3" ;;
    exec) natlab_check_id "${1:-}" || return 2; natlab_exec "$@" ;;
    list) natlab_list ;;
    sweep) natlab_sweep ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$NATLAB_SCRIPT" >&2; return 2 ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  natlab_main "$@"
fi
