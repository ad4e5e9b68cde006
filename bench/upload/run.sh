#!/usr/bin/env bash
# Uploads: peak memory of the server while a 2 GiB file is uploaded (a sparse file streamed by
# curl with its length known; its encode fails, which does not matter here), and the whole
# upload-to-playable time of a 30-second 1080p clip beside the same ffmpeg/ffprobe commands run
# by hand. The software encoder is pinned (FFMPEG_ENCODER=x264).
#   bench/upload/run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin="$build/tarvix"
big_gib=${UPLOAD_BENCH_GIB:-2}
# shellcheck source=../lib.sh
source "$here/../lib.sh"

work=$(mktemp -d)
pid=
cleanup() {
    [[ -z "$pid" ]] || kill "$pid" 2>/dev/null || true
    [[ -z "$pid" ]] || wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
mkdir -p "$work/srv/data"
cp -r "$src/templates" "$work/srv/templates"
cp -r "$src/static" "$work/srv/static"
printf '{"users":{"mia":{"username":"mia","password":"pw-mia","name":"Mia"}},"videos":{}}' \
    >"$work/srv/data/store.json"
(cd "$work/srv" && DESKTOP=1 FFMPEG_ENCODER=x264 PORT=$port exec "$bin" >/dev/null 2>"$work/server.log") &
pid=$!
for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
done
cookie=$(curl -s -D - -o /dev/null --data 'username=mia&password=pw-mia' \
    "http://127.0.0.1:$port/login" | sed -n 's/^Set-Cookie: \([^;]*\).*/\1/Ip' | head -1)
[[ $cookie == session=* ]] || { echo "the sign-in as mia gave no session cookie" >&2; exit 1; }

rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }

# A multipart body: the title field, then the file part, sparse zeros in the middle.
boundary=benchboundary
body="$work/body"
printf -- '--%s\r\nContent-Disposition: form-data; name="title"\r\n\r\nBig\r\n--%s\r\nContent-Disposition: form-data; name="file"; filename="big.mp4"\r\nContent-Type: video/mp4\r\n\r\n' \
    "$boundary" "$boundary" >"$body"
truncate -s "+${big_gib}G" "$body"
printf -- '\r\n--%s--\r\n' "$boundary" >>"$body"

sleep 0.5
idle=$(rss)
# The peak is the kernel's high-water mark over the upload alone (reset to the idle size first).
reset_peak "$pid"
curl -s -o /dev/null -w '%{http_code} %{size_upload} %{time_total}\n' -X POST -T "$body" \
    -H "Cookie: $cookie" -H "Content-Type: multipart/form-data; boundary=$boundary" \
    "http://127.0.0.1:$port/upload" >"$work/big.out" || true
peak=$(peak_kb "$pid")
read -r big_code big_sent big_time <"$work/big.out" || true
[[ "$big_code" == 303 ]] || { echo "2 GiB upload answered $big_code" >&2; exit 1; }
rm -f "$body" "$work"/srv/data/uploads/*.mp4

# A 30-second 1080p clip: the server's upload-to-playable time, then the same commands by hand.
clip="$work/clip.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=30 \
    -f lavfi -i sine=frequency=440:duration=30 -c:v libx264 -preset ultrafast -crf 20 \
    -c:a aac -shortest "$clip"
# The machine is shared: two rounds of each, alternating, and the faster of each is kept.
server_round() {
    local code t
    read -r code t < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
        -H "Cookie: $cookie" -F title=Clip -F "file=@$clip;type=video/mp4" \
        "http://127.0.0.1:$port/upload")
    [[ "$code" == 303 ]] || { echo "clip upload answered $code" >&2; return 1; }
    echo "$t"
}
hand_round() {
    local out="$work/hand" start
    rm -rf "$out"
    mkdir -p "$out/hls"
    start=$(date +%s.%N)
    ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 "$clip" >/dev/null
    ffmpeg -v error -y -ss 3 -i "$clip" -frames:v 1 -vf scale=640:-2 "$out/poster.jpg"
    ffmpeg -v error -y -i "$clip" -vf scale=-2:720 -c:v libx264 -preset veryfast -crf 23 \
        -c:a aac -b:a 128k -ac 2 -movflags +faststart "$out/720.mp4"
    ffmpeg -v error -y -i "$out/720.mp4" -c copy -f hls -hls_time 6 -hls_playlist_type vod \
        -hls_segment_filename "$out/hls/seg_%03d.ts" "$out/hls/index.m3u8"
    awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN {print (a < b ? a : b)}'; }
h1=$(hand_round)
s1=$(server_round)
h2=$(hand_round)
s2=$(server_round)
ls "$work"/srv/data/encoded/*/hls/index.m3u8 >/dev/null || { echo "clip was not encoded" >&2; exit 1; }
server_s=$(min "$s1" "$s2")
hand_s=$(min "$h1" "$h2")

growth_mib=$(awk -v i="$idle" -v p="$peak" 'BEGIN {printf "%.1f", (p - i) / 1024}')
check_target "$growth_mib" below 64
rss_verdict=$VERDICT
slower_pct=$(awk -v s="$server_s" -v h="$hand_s" 'BEGIN {printf "%.1f", (s - h) / h * 100}')
check_target "$slower_pct" below 5
time_verdict=$VERDICT

echo "### Uploads"
echo
echo "| measure | value | target |"
echo "|---|---|---|"
awk -v i="$idle" -v p="$peak" -v n="$big_sent" -v t="$big_time" -v v="$rss_verdict" 'BEGIN {
    printf "| peak RSS while a %.2f GiB upload streams in (%.1f s) (idle → VmHWM) | %.1f → %.1f MiB (+%.1f MiB) | < +64 MiB: %s |\n",
        n / 1073741824, t, i / 1024, p / 1024, (p - i) / 1024, v }'
awk -v s="$server_s" -v h="$hand_s" -v v="$time_verdict" 'BEGIN {
    printf "| 30 s 1080p clip, upload to playable (best of 2) | server %.2f s, same commands by hand %.2f s (%+.1f%%) | < +5%%: %s |\n",
        s, h, (s - h) / h * 100, v }'
echo
echo "BENCH_STRICT=1: a missed target fails the bench."
bench_exit
