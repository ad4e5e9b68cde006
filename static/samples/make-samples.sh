#!/bin/sh
# Makes the three short sample clips and their posters (test patterns with a tone), small enough
# to keep in the repository. Run from this folder to make them again.
set -eu
make_clip() { # id source-filter seconds frequency
  ffmpeg -v error -y -f lavfi -i "$2=size=320x180:rate=24:duration=$3" \
    -f lavfi -i "sine=frequency=$4:duration=$3" \
    -c:v libx264 -preset veryslow -crf 36 -pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 \
    -movflags +faststart "$1.mp4"
  ffmpeg -v error -y -ss 1 -i "$1.mp4" -frames:v 1 -vf scale=320:-2 "$1.jpg"
}
make_clip sintel-trailer testsrc2 6 440
make_clip elephants-dream smptebars 6 330
make_clip cycles-preview rgbtestsrc 5 550
