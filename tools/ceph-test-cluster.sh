#!/usr/bin/env bash
# A single-node Ceph cluster with a RADOS Gateway on a loopback port, for tests of the archive
# against a real S3 implementation. Everything it makes lives in DIR; nothing else is touched.
#
#   tools/ceph-test-cluster.sh start DIR     monitor, manager, one OSD, gateway; a user
#   tools/ceph-test-cluster.sh stop DIR      stops every daemon it started in DIR
#   tools/ceph-test-cluster.sh status DIR    exit 0 while the gateway answers
#   tools/ceph-test-cluster.sh gateway-stop DIR   stops the gateway alone (an outage)
#   tools/ceph-test-cluster.sh gateway-start DIR  starts it again on its port; returns once it answers
#
# After start, DIR/endpoint holds the gateway's URL (one line) and DIR/credentials that user's
# keys as an AWS shared credentials file (the format --archive-credentials reads, and the one
# awscli reads through AWS_SHARED_CREDENTIALS_FILE), mode 0600. The OSD keeps its objects in a
# file-backed BlueStore under DIR (LX_CEPH_OSD_GB, default 4, sparse). Needs Debian's ceph-mon,
# ceph-mgr, ceph-osd, radosgw and ceph-common (tools/install-deps.sh --test). Exits 77 when they
# are missing, so that a test can report itself skipped.
set -euo pipefail

usage() { echo "usage: $0 start|stop|status|gateway-stop|gateway-start DIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
cmd=$1
dir=$2

for tool in ceph ceph-mon ceph-mgr ceph-osd radosgw radosgw-admin ceph-authtool monmaptool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done

# A loopback TCP port nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

ceph_() { ceph -c "$dir/ceph.conf" "$@"; }

# Waits for CMD to succeed, up to N half-second tries; names WHAT when it never does.
wait_for() {  # what tries cmd...
  local what=$1 tries=$2; shift 2
  for ((i = 0; i < tries; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  echo "ceph-test-cluster: $what did not come up; logs in $dir/log" >&2
  return 1
}

stop() {
  local pidfile
  [[ -d $dir/run ]] || return 0
  for pidfile in "$dir"/run/*.pid; do
    [[ -f $pidfile ]] || continue
    local pid
    pid=$(<"$pidfile")
    kill "$pid" 2>/dev/null || true
  done
  for pidfile in "$dir"/run/*.pid; do
    [[ -f $pidfile ]] || continue
    local pid
    pid=$(<"$pidfile")
    for ((i = 0; i < 60; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

gateway_stop() {
  local pidfile=$dir/run/client.rgw.a.pid pid
  [[ -f $pidfile ]] || { echo "ceph-test-cluster: no gateway runs in $dir" >&2; return 1; }
  pid=$(<"$pidfile")
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < 120; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

gateway_start() {
  dir=$(realpath "$dir")
  radosgw -c "$dir/ceph.conf" -n client.rgw.a --keyring "$dir/ceph.client.rgw.a.keyring" \
    2>>"$dir/log/start.log"
  wait_for "the gateway" 240 curl -s -o /dev/null --max-time 5 "$(<"$dir/endpoint")"
}

status() {
  [[ -f $dir/endpoint ]] && curl -s -o /dev/null --max-time 5 "$(<"$dir/endpoint")"
}

start() {
  if [[ -e $dir/ceph.conf ]]; then
    echo "ceph-test-cluster: $dir already holds a cluster; stop it and use a new folder" >&2
    exit 1
  fi
  mkdir -p "$dir"
  dir=$(realpath "$dir")
  mkdir -p "$dir"/{run,log,mon,mgr,osd,rgw}
  chmod 0700 "$dir"
  local fsid mon_port rgw_port
  fsid=$(cat /proc/sys/kernel/random/uuid)
  mon_port=$(free_port)
  rgw_port=$(free_port)
  local osd_gb=${LX_CEPH_OSD_GB:-4}

  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public network = 127.0.0.0/8
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $dir/\$cluster.\$name.keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
crash dir = $dir/log
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
ms bind ipv6 = false
[mon]
keyring = $dir/mon/\$cluster-\$id/keyring
mon data = $dir/mon/\$cluster-\$id
mon cluster log file = $dir/log/cluster.log
[mgr]
mgr data = $dir/mgr/\$cluster-\$id
[osd]
osd data = $dir/osd/\$cluster-\$id
osd objectstore = bluestore
bluestore block path = $dir/osd/block
bluestore block create = true
bluestore block size = $((osd_gb * 1024 * 1024 * 1024))
bluestore fsck on mkfs = false
osd memory target = 1073741824
bluestore cache autotune = false
bluestore cache size = 134217728
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $dir/rgw
rgw enable usage log = false
EOF

  local mon_keyring=$dir/mon.keyring admin_keyring=$dir/ceph.client.admin.keyring
  ceph-authtool --create-keyring "$mon_keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool --create-keyring "$admin_keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' >/dev/null
  ceph-authtool "$mon_keyring" --import-keyring "$admin_keyring" >/dev/null
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$dir/monmap" >/dev/null

  mkdir -p "$dir/mon/ceph-a"
  ceph-mon -c "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$mon_keyring"
  ceph-mon -c "$dir/ceph.conf" -i a 2>>"$dir/log/start.log"
  wait_for monitor 120 ceph_ --connect-timeout 5 mon stat

  mkdir -p "$dir/mgr/ceph-x"
  ceph_ auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' mds 'allow *' \
    >"$dir/mgr/ceph-x/keyring"
  ceph-mgr -c "$dir/ceph.conf" -i x --keyring "$dir/mgr/ceph-x/keyring" 2>>"$dir/log/start.log"

  local osd_uuid osd_id
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_id=$(ceph_ osd new "$osd_uuid")
  mkdir -p "$dir/osd/ceph-$osd_id"
  ceph-authtool --create-keyring "$dir/osd/ceph-$osd_id/keyring" --gen-key -n "osd.$osd_id" \
    >/dev/null
  ceph_ auth add "osd.$osd_id" osd 'allow *' mon 'allow profile osd' mgr 'allow profile osd' \
    -i "$dir/osd/ceph-$osd_id/keyring" 2>>"$dir/log/start.log"
  ceph-osd -c "$dir/ceph.conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" \
    --keyring "$dir/osd/ceph-$osd_id/keyring" >"$dir/log/osd-mkfs.log" 2>&1
  ceph-osd -c "$dir/ceph.conf" -i "$osd_id" --keyring "$dir/osd/ceph-$osd_id/keyring" \
    2>>"$dir/log/start.log"
  wait_for "the OSD" 240 sh -c "ceph -c '$dir/ceph.conf' osd stat | grep -q '1 up'"

  ceph_ auth get-or-create client.rgw.a mon 'allow rw' osd 'allow rwx' \
    >"$dir/ceph.client.rgw.a.keyring"
  radosgw -c "$dir/ceph.conf" -n client.rgw.a --keyring "$dir/ceph.client.rgw.a.keyring" \
    2>>"$dir/log/start.log"
  local endpoint=http://127.0.0.1:$rgw_port
  wait_for "the gateway" 240 curl -s -o /dev/null --max-time 5 "$endpoint"

  local user_json access secret
  user_json=$(radosgw-admin -c "$dir/ceph.conf" user create --uid lumarectix-test \
    --display-name "Lumarectix test")
  access=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["keys"][0]["access_key"])' \
    <<<"$user_json")
  secret=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["keys"][0]["secret_key"])' \
    <<<"$user_json")
  (
    umask 077
    printf '[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n' \
      "$access" "$secret" >"$dir/credentials"
  )
  echo "$endpoint" >"$dir/endpoint"
  echo "ceph-test-cluster: gateway at $endpoint, credentials in $dir/credentials"
}

case $cmd in
  start) start ;;
  stop) stop ;;
  status) status ;;
  gateway-stop) gateway_stop ;;
  gateway-start) gateway_start ;;
  *) usage ;;
esac
