#!/usr/bin/env bash
# Background encoding in the default mode: the upload-to-playable time of a 30-second 1080p clip
# (sent as a form, ready once its job says so: poster, 720p MP4 and HLS, and the 1080p and 360p
# rungs of the adaptive ladder) beside the same ffprobe/ffmpeg commands run by hand; and the
# server's peak memory while a 5 GiB file arrives as one resumable (tus) upload on loopback, a
# sparse file streamed by curl. The software encoder is pinned (FFMPEG_ENCODER=x264).
#   bench/encode/run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin="$build/tarvix"
tus_gib=${ENCODE_BENCH_TUS_GIB:-5}
# shellcheck source=../lib.sh
source "$here/../lib.sh"

work=$(mktemp -d /tmp/tarvix-bench-encode.XXXXXX)
pid=
cleanup() {
    [[ -z "$pid" ]] || kill "$pid" 2>/dev/null || true
    [[ -z "$pid" ]] || wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
base="http://127.0.0.1:$port"
mkdir -p "$work/srv/data"
cp -r "$src/templates" "$work/srv/templates"
cp -r "$src/static" "$work/srv/static"
printf '{"users":{"mia":{"username":"mia","password":"pw-mia","name":"Mia"}},"videos":{}}' \
    >"$work/srv/data/store.json"
(cd "$work/srv" && FFMPEG_ENCODER=x264 MAX_UPLOAD_BYTES=$(((tus_gib + 1) << 30)) PORT=$port \
    exec "$bin" >/dev/null 2>"$work/server.log") &
pid=$!
for _ in $(seq 200); do
    curl -s -o /dev/null "$base/" && break
    sleep 0.05
done
cookie=$(curl -s -D - -o /dev/null --data 'username=mia&password=pw-mia' "$base/login" |
    sed -n 's/^Set-Cookie: \([^;]*\).*/\1/Ip' | head -1)
[[ $cookie == session=* ]] || { echo "the sign-in as mia gave no session cookie" >&2; exit 1; }

# ---- RSS during a 5 GiB resumable upload ----------------------------------------------------
big="$work/big.bin"
truncate -s "${tus_gib}G" "$big"
length=$(stat -c %s "$big")
meta="title $(printf Big | base64),filename $(printf big.mp4 | base64)"
location=$(curl -s -D - -o /dev/null -X POST -H "Cookie: $cookie" -H 'Tus-Resumable: 1.0.0' \
    -H "Upload-Length: $length" -H "Upload-Metadata: $meta" "$base/upload" |
    sed -n 's/^Location: \([^[:space:]]*\).*/\1/Ip' | head -1)
[[ $location == /upload/* ]] || { echo "the resumable upload was not created" >&2; exit 1; }
sleep 0.5
idle=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
reset_peak "$pid"
curl -s -o /dev/null -w '%{http_code} %{size_upload} %{time_total}\n' -X PATCH -T "$big" \
    -H "Cookie: $cookie" -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: 0' \
    -H 'Content-Type: application/offset+octet-stream' "$base$location" >"$work/tus.out" || true
peak=$(peak_kb "$pid")
read -r tus_code tus_sent tus_time <"$work/tus.out" || true
# Zeros are no video: the last piece is answered with the refusal, and nothing is kept.
[[ "$tus_sent" == "$length" ]] || { echo "the resumable upload sent $tus_sent of $length bytes" >&2; exit 1; }
rm -f "$big"

# ---- Upload to playable ---------------------------------------------------------------------
clip="$work/clip.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=30 \
    -f lavfi -i sine=frequency=440:duration=30 -c:v libx264 -preset ultrafast -crf 20 \
    -c:a aac -shortest "$clip"
now() { date +%s.%N; }
server_round() {
    local start loc id state
    start=$(now)
    loc=$(curl -s -D - -o /dev/null -H "Cookie: $cookie" -F title=Clip \
        -F "file=@$clip;type=video/mp4" "$base/upload" |
        sed -n 's/^Location: \([^[:space:]]*\).*/\1/Ip' | head -1)
    id=${loc#/watch/}
    [[ $id =~ ^[0-9a-f]{10}$ ]] || { echo "clip upload went to '$loc'" >&2; return 1; }
    # Polled with nothing heavier than curl, which would take CPU from the encode it waits for.
    for _ in $(seq 30000); do
        state=$(curl -s -H "Cookie: $cookie" "$base/api/encodes?ids=$id" |
            sed -n 's/.*"state": *"\([a-z]*\)".*/\1/p')
        [[ $state == ready || $state == failed ]] && break
        sleep 0.02
    done
    [[ $state == ready ]] || { echo "clip job ended $state" >&2; return 1; }
    [[ -f "$work/srv/data/encoded/$id/hls/master.m3u8" ]] || { echo "no ladder for $id" >&2; return 1; }
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}
# What the server runs for the clip, in its order: the readability check and the subtitle
# streams at the upload, the length, the poster, the 720p MP4 and its HLS cut, the source's size, each rung of the ladder
# and the size of each rendition's first segment.
hand_round() {
    local out="$work/hand" start probe
    rm -rf "$out"
    mkdir -p "$out/hls"
    start=$(now)
    cp "$clip" "$out/source.mp4"
    probe=(ffprobe -v error -show_entries)
    "${probe[@]}" stream=codec_type -of default=noprint_wrappers=1:nokey=1 "$out/source.mp4" >/dev/null
    ffprobe -v error -select_streams s -show_entries \
        stream=index,codec_name:stream_tags=language,title -of json "$out/source.mp4" >/dev/null
    "${probe[@]}" format=duration -of default=noprint_wrappers=1:nokey=1 "$out/source.mp4" >/dev/null
    ffmpeg -v error -y -ss 3 -i "$out/source.mp4" -frames:v 1 -vf scale=640:-2 "$out/poster.jpg"
    ffmpeg -v error -progress pipe:1 -nostats -y -i "$out/source.mp4" -vf scale=-2:720 \
        -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -profile:v high -level:v 4.1 \
        -c:a aac -b:a 128k -ac 2 -movflags +faststart "$out/720.mp4" >/dev/null
    ffmpeg -v error -y -i "$out/720.mp4" -c copy -f hls -hls_time 6 -hls_playlist_type vod \
        -hls_segment_filename "$out/hls/seg_%03d.ts" "$out/hls/index.m3u8"
    ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x \
        "$out/source.mp4" >/dev/null
    for rung in 1080:4.2:128k 360:4.1:96k; do
        IFS=: read -r h level audio <<<"$rung"
        ffmpeg -v error -y -i "$out/source.mp4" -vf "scale=-2:$h" -c:v libx264 -preset veryfast \
            -crf 23 -pix_fmt yuv420p -profile:v high -level:v "$level" -c:a aac -b:a "$audio" \
            -ac 2 -f hls -hls_time 6 -hls_playlist_type vod \
            -hls_segment_filename "$out/hls/seg${h}_%03d.ts" "$out/hls/$h.m3u8"
        ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x \
            "$out/hls/seg${h}_000.ts" >/dev/null
    done
    ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x \
        "$out/hls/seg_000.ts" >/dev/null
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN {print (a < b ? a : b)}'; }
# The machine is shared: rounds alternate, and the fastest of each kind is kept.
rounds=${ENCODE_BENCH_ROUNDS:-5}
server_s=999999
hand_s=999999
for _ in $(seq "$rounds"); do
    hand_s=$(min "$hand_s" "$(hand_round)")
    server_s=$(min "$server_s" "$(server_round)")
done

growth_mib=$(awk -v i="$idle" -v p="$peak" 'BEGIN {printf "%.1f", (p - i) / 1024}')
check_target "$growth_mib" below 64
rss_verdict=$VERDICT
slower_pct=$(awk -v s="$server_s" -v h="$hand_s" 'BEGIN {printf "%.1f", (s - h) / h * 100}')
check_target "$slower_pct" below 5
time_verdict=$VERDICT

echo "### Background encoding"
echo
echo "| measure | value | target |"
echo "|---|---|---|"
awk -v i="$idle" -v p="$peak" -v n="$tus_sent" -v t="$tus_time" -v c="$tus_code" -v v="$rss_verdict" 'BEGIN {
    printf "| peak RSS while a %.2f GiB resumable upload streams in (%.1f s, answered %s) (idle → VmHWM) | %.1f → %.1f MiB (+%.1f MiB) | < +64 MiB: %s |\n",
        n / 1073741824, t, c, i / 1024, p / 1024, (p - i) / 1024, v }'
awk -v s="$server_s" -v h="$hand_s" -v r="$rounds" -v v="$time_verdict" 'BEGIN {
    printf "| 30 s 1080p clip, upload to playable with its 1080/720/360 ladder (best of %d) | server %.2f s, same commands by hand %.2f s (%+.1f%%) | < +5%%: %s |\n",
        r, s, h, (s - h) / h * 100, v }'
echo
echo "BENCH_STRICT=1: a missed target fails the bench."
bench_exit
