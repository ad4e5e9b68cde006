#!/usr/bin/env bash
# The deployment guide (deploy/README.md), followed as written: every block marked "sh test" is
# run in order in one shell, on a machine made of a scratch root (the build installed into it as
# the package would be), this test's own PostgreSQL cluster, Redis, S3 test server and nginx on
# loopback ports. The guide's paths and ports are rewritten to the scratch ones; sudo, systemctl,
# chown, nginx and redis-cli stand in for the system's (running the servers of this test instead
# of the system's units). Then: two processes behind nginx serve the site and share one session,
# which outlives a Redis killed outright.
# Usage: guide-test.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
guide=$src/deploy/README.md

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
missing() {
    echo "$1 is not installed (scripts/install-deps installs it); the deploy test cannot run" >&2
    case "${CI:-}" in "" | 0 | false) exit 77 ;; esac
    exit 1
}
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[[ -x $pgbin/initdb ]] || missing "PostgreSQL"
for tool in redis-server redis-cli nginx node curl openssl; do
    command -v "$tool" >/dev/null || missing "$tool"
done

scratch=$(mktemp -d /tmp/tarvix-guide-XXXXXX)
chmod 0755 "$scratch"
root=$scratch/root
declare -A pids=()
s3_pid=
cleanup() {
    local name
    # TERM, so that nginx takes its workers along; each waited for.
    for name in "${!pids[@]}"; do kill -TERM "${pids[$name]}" 2>/dev/null || true; done
    if [[ -n $s3_pid ]]; then kill -TERM "$s3_pid" 2>/dev/null || true; fi
    for name in "${!pids[@]}"; do wait "${pids[$name]}" 2>/dev/null || true; done
    if [[ -n $s3_pid ]]; then wait "$s3_pid" 2>/dev/null || true; fi
    if [[ -f $scratch/pg/data/postmaster.pid ]]; then
        runuser -u "$pg_user" -- "$pgbin/pg_ctl" -D "$scratch/pg/data" -m immediate -w stop \
            >/dev/null 2>&1 || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'echo "FAIL: exit $? at ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND" >&2' ERR

# A port nothing listens on (the test runs in a network namespace of its own where it can).
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
    done
}
p1=$(free_port)
p2=$(free_port)
front=$(free_port)
pg_port=$(free_port)
redis_port=$(free_port)

# The guide's paths and ports, as on this test's machine.
localize() {
    local t=$1
    for dir in /etc/tarvix /etc/redis /etc/nginx /usr/share/doc/tarvix /var/lib/tarvix \
        /var/lib/redis /lib/systemd/system /usr/bin/tarvix; do
        t=${t//"$dir"/"$root$dir"}
    done
    t=${t//"127.0.0.1:8081"/"127.0.0.1:$p1"}
    t=${t//"127.0.0.1:8082"/"127.0.0.1:$p2"}
    t=${t//"127.0.0.1:5432"/"127.0.0.1:$pg_port"}
    t=${t//"127.0.0.1:6379"/"127.0.0.1:$redis_port"}
    t=${t//"http://127.0.0.1/"/"http://127.0.0.1:$front/"}
    t=${t//"PORT=8081"/"PORT=$p1"}
    t=${t//"PORT=8082"/"PORT=$p2"}
    t=${t//"listen 80;"/"listen 127.0.0.1:$front;"}
    printf '%s\n' "$t"
}

# ---- The machine: the package installed, PostgreSQL, Redis and nginx as Debian installs them.
cmake --install "$build" --prefix "$root" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; fail "cmake --install"; }
mkdir -p "$root/var/lib/tarvix"
for f in "$root"/usr/share/doc/tarvix/examples/*; do
    localize "$(cat "$f")" >"$f.new" && mv "$f.new" "$f"
done

# The cluster as the postgresql package makes it: the superuser "postgres", trusted on the local
# socket; passwords over TCP.
pg_user=postgres
id postgres >/dev/null 2>&1 || pg_user=nobody
mkdir -p "$scratch/pg"
# shellcheck disable=SC2218 # the system's chown: the stand-in comes later
command chown "$pg_user" "$scratch/pg"
runuser -u "$pg_user" -- "$pgbin/initdb" -D "$scratch/pg/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --no-locale --no-sync >"$scratch/initdb.log" 2>&1 ||
    { cat "$scratch/initdb.log"; fail "initdb"; }
runuser -u "$pg_user" -- "$pgbin/pg_ctl" -D "$scratch/pg/data" -l "$scratch/pg/server.log" -w \
    -o "-p $pg_port -k $scratch/pg -c listen_addresses=127.0.0.1 -c fsync=off" start \
    >/dev/null || { cat "$scratch/pg/server.log"; fail "pg_ctl start"; }

# Redis's configuration as Debian ships it, in the points that matter here.
mkdir -p "$root/etc/redis" "$root/var/lib/redis"
cat >"$root/etc/redis/redis.conf" <<EOF
bind 127.0.0.1
port $redis_port
daemonize no
dir $root/var/lib/redis
save 3600 1 300 100 60 10000
appendonly no
appendfsync everysec
EOF

# nginx as Debian lays it out, with its default site (which the guide removes).
mkdir -p "$root/etc/nginx/sites-available" "$root/etc/nginx/sites-enabled"
for sub in body proxy fastcgi uwsgi scgi; do mkdir -p "$scratch/nginx/$sub"; done
cat >"$root/etc/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
$( ((EUID == 0)) && echo "user root;" || true)
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $scratch/nginx/body;
    proxy_temp_path $scratch/nginx/proxy;
    fastcgi_temp_path $scratch/nginx/fastcgi;
    uwsgi_temp_path $scratch/nginx/uwsgi;
    scgi_temp_path $scratch/nginx/scgi;
    include $root/etc/nginx/sites-enabled/*;
}
EOF
cat >"$root/etc/nginx/sites-available/default" <<EOF
server {
    listen 127.0.0.1:$front default_server;
    return 404;
}
EOF
ln -s "$root/etc/nginx/sites-available/default" "$root/etc/nginx/sites-enabled/default"

# The bucket: the S3 test server, named as an operator would name theirs.
coproc S3 { exec node "$src/tests/storage/s3-test-server.js" TARVIXGUIDEKEY 'guide/secret+Key0123'; }
s3_pid=$S3_PID
read -r -t 60 s3_port <&"${S3[0]}" || missing "the S3 test server (npm packages s3rver and aws4)"
# shellcheck disable=SC2034 # read by the guide's commands
s3_endpoint=http://127.0.0.1:$s3_port
# shellcheck disable=SC2034
s3_bucket=tarvix-media
# shellcheck disable=SC2034
s3_access_key=TARVIXGUIDEKEY
# shellcheck disable=SC2034
s3_secret_key='guide/secret+Key0123'
# What a drop-in (systemctl edit tarvix@) would add for this server: path-style addresses.
unit_extra=(S3_PROVIDER=minio S3_PATH_STYLE=true)

# ---- Stand-ins for the system's commands.
calls=$scratch/calls
sudo() {
    if [[ $1 == -u ]]; then
        local user=$2
        shift 2
        # The superuser's tools reach the cluster through its socket, trusted as on Debian.
        [[ $user == postgres ]] || fail "sudo -u $user"
        env PATH="$pgbin:$PATH" PGHOST="$scratch/pg" PGPORT="$pg_port" PGUSER=postgres "$@"
        return
    fi
    "$@"
}
chown() { echo "chown $*" >>"$calls"; }
redis-cli() { command redis-cli -p "$redis_port" "$@"; }
nginx() { command nginx -p "$scratch/nginx" -c "$root/etc/nginx/nginx.conf" -e "$scratch/nginx/error.log" "$@"; }
# Starts a unit's program as systemd would: its environment files in order (later ones win),
# its working directory (made, as StateDirectory does), its program.
start_tarvix() {
    local instance=$1 unit=$root/lib/systemd/system/tarvix@.service line key value optional
    local -a env=()
    while IFS= read -r line; do
        line=${line//%i/$instance}
        key=${line%%=*}
        value=$(localize "${line#*=}")
        case $key in
        EnvironmentFile)
            optional=false
            if [[ $value == -* ]]; then optional=true value=${value#-}; fi
            if [[ -f $value ]]; then
                while IFS= read -r setting; do
                    [[ $setting =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && env+=("$setting")
                done <"$value"
            elif ! $optional; then
                fail "$unit: no $value"
            fi
            ;;
        WorkingDirectory) local workdir=$value ;;
        ExecStart) local program=$value ;;
        esac
    done < <(grep -E '^(EnvironmentFile|WorkingDirectory|ExecStart)=' "$unit")
    mkdir -p "$workdir"
    (cd "$workdir" && exec env -i HOME="$workdir" PATH=/usr/bin:/bin "${env[@]}" "${unit_extra[@]}" \
        "$program" >"$scratch/tarvix@$instance.log" 2>&1) &
    pids[tarvix@$instance]=$!
}
stop_unit() {
    if [[ -n ${pids[$1]:-} ]]; then
        kill -TERM "${pids[$1]}" 2>/dev/null || true
        wait "${pids[$1]}" 2>/dev/null || true
        unset "pids[$1]"
    fi
}
start_unit() {
    case $1 in
    tarvix@*) start_tarvix "${1#tarvix@}" ;;
    redis-server)
        command redis-server "$root/etc/redis/redis.conf" >"$scratch/redis.log" 2>&1 &
        pids[redis-server]=$!
        for _ in $(seq 100); do
            command redis-cli -p "$redis_port" PING 2>/dev/null | grep -q PONG && return
            sleep 0.1
        done
        cat "$scratch/redis.log"
        fail "redis-server did not answer"
        ;;
    nginx)
        command nginx -p "$scratch/nginx" -c "$root/etc/nginx/nginx.conf" \
            -e "$scratch/nginx/error.log" &
        pids[nginx]=$!
        ;;
    *) fail "no stand-in for the unit $1" ;;
    esac
}
systemctl() {
    echo "systemctl $*" >>"$calls"
    local verb=$1 now=false unit
    shift
    if [[ ${1:-} == --now ]]; then now=true; shift; fi
    for unit in "$@"; do
        unit=${unit%.service}
        case $verb in
        enable) if $now; then start_unit "$unit"; fi ;;
        disable) if $now; then stop_unit "$unit"; fi ;;
        start) start_unit "$unit" ;;
        stop) stop_unit "$unit" ;;
        restart) stop_unit "$unit"; start_unit "$unit" ;;
        reload)
            if [[ -n ${pids[$unit]:-} ]]; then
                [[ $unit == nginx ]] || fail "reload $unit"
                nginx -s reload
            else
                start_unit "$unit"
            fi
            ;;
        *) fail "systemctl $verb" ;;
        esac
    done
}
# The servers the packages would have started.
start_unit redis-server

# ---- The guide's blocks, in order, in this shell.
script=$scratch/guide.sh
awk '/^```sh test$/ { on = 1; next } /^```$/ { on = 0 } on' "$guide" >"$scratch/blocks.sh"
[[ -s $scratch/blocks.sh ]] || fail "no \"sh test\" blocks in $guide"
localize "$(cat "$scratch/blocks.sh")" >"$script"
# Nothing the guide runs may reach this system's own folders.
if leak=$(sed "s|$root|ROOT|g" "$script" | grep -nE '(^|[ "=])/(etc|var|usr|lib)/'); then
    fail "a guide command reaches the system itself: $leak"
fi
echo "---- running the guide's commands:"
cat "$script"
echo "----"
# shellcheck source=/dev/null
source "$script"

# ---- What the guide promises.
expect_call() {
    grep -qxF -- "$1" "$calls" || fail "no \"$1\" in: $(cat "$calls")"
}
expect_call "chown root:tarvix $root/etc/tarvix/tarvix-1.env $root/etc/tarvix/tarvix-2.env"
[[ $(stat -c %a "$root/etc/tarvix/tarvix-1.env") == 640 ]] || fail "tarvix-1.env is not 0640"
[[ $(redis-cli CONFIG GET appendonly | tail -n1) == yes ]] || fail "Redis runs without appendonly"
[[ ! -e $root/etc/nginx/sites-enabled/default ]] || fail "the default site is still enabled"
for n in 1 2; do
    [[ -n ${pids[tarvix@$n]:-} ]] && kill -0 "${pids[tarvix@$n]}" ||
        { cat "$scratch/tarvix@$n.log"; fail "tarvix@$n is not running"; }
done
password=$(sed -n 's/^ADMIN_PASS=//p' "$root/etc/tarvix/tarvix-1.env")
[[ ${#password} -ge 24 && $password != change-me ]] || fail "ADMIN_PASS was not set: $password"

# The site through nginx, rendered from the installed templates.
home=$(curl -fsS "http://127.0.0.1:$front/") || fail "/ through nginx"
[[ $home == *"<body"* ]] || fail "/ through nginx is no page: $home"
# Signed in through process 1, signed in on process 2 and through nginx.
jar=$scratch/cookies
code=$(curl -sS -o /dev/null -w '%{http_code}' -c "$jar" -H 'Sec-Fetch-Site: same-origin' \
    --data-urlencode username=admin --data-urlencode "password=$password" \
    "http://127.0.0.1:$p1/login")
[[ $code == 303 ]] || { cat "$scratch/tarvix@1.log"; fail "sign-in on process 1 answered $code"; }
signed_in_as() {
    curl -fsS -b "$jar" "$1/guide" | grep -o '<body data-user="[^"]*"' | head -n1
}
for base in "http://127.0.0.1:$p2" "http://127.0.0.1:$front"; do
    [[ $(signed_in_as "$base") == '<body data-user="admin"' ]] || fail "not signed in on $base"
done
# Redis killed outright and started again: with its append-only file, the session is still there.
kill -KILL "${pids[redis-server]}"
wait "${pids[redis-server]}" 2>/dev/null || true
unset "pids[redis-server]"
start_unit redis-server
[[ $(signed_in_as "http://127.0.0.1:$p2") == '<body data-user="admin"' ]] ||
    fail "the session did not outlive a Redis restart"
# Both processes stop in order.
for n in 1 2; do
    kill -TERM "${pids[tarvix@$n]}"
    status=0
    wait "${pids[tarvix@$n]}" || status=$?
    unset "pids[tarvix@$n]"
    [[ $status == 0 ]] || { cat "$scratch/tarvix@$n.log"; fail "tarvix@$n ended with $status"; }
done
echo "the guide's commands bring up two processes behind nginx sharing one session"
