#!/usr/bin/env bash
# Makes the small test videos that the analysis-script tests run on, into the directory given as
# the only argument (created when missing). Every video is generated here from ffmpeg's lavfi
# sources, espeak-ng and an image that a Debian package ships, so no media is kept in the repo.
# Idempotent: a video that already exists is left alone (delete the directory to remake them).
#
# What the tests may rely on:
#   cuts.mp4   320x240, 25 fps, 3.0 s: red 0-1 s, lime 1-2 s, blue 2-3 s (cuts at 1.0 s and
#              2.0 s, frames 25 and 50); a 440 Hz tone from 0.5 s to 2.5 s, silence around it.
#   text.mp4   640x240, 25 fps, 2.0 s: black "QUORVANE 42" drawn large on white.
#   speech.mp4 320x240, 25 fps: grey frames with espeak-ng saying two short sentences, with
#              half a second of silence before, one second between and half a second after
#              them (about 5 s in all).
#   speech.json what speech.mp4 holds: {"sentences": [the two texts], "spoken": [[start, end]
#              of each sentence in seconds]}; silence outside those spans.
#   silent.mp4 320x240, 25 fps, 2.0 s: grey frames with an audio track of digital silence.
#   face.mp4   640x480, 25 fps, 2.0 s: a portrait photo (the face is about 180 px wide), still.
#   face.jpg   the portrait photo itself (for face-image checks).
#   sample.mp4 640x480, 25 fps, as long as speech.mp4 and with its sound: two shots with a cut
#              at 2.4 s (between the two sentences), the portrait on black, then the portrait
#              mirrored on white above a large black "QUORVANE 42" (the sample video of
#              tools/run.sh and the system test).
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 OUTPUT_DIR" >&2
    exit 2
fi
out=$1
mkdir -p -- "$out"

font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
portrait=/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

# Parallel test processes all call this script on first use: one makes the videos while the
# others wait, then find them made.
exec 9>"$out/.make-fixtures.lock"
flock 9

# The temporary files of this run, removed however it ends.
trap 'rm -f -- "$out"/.*."$$".tmp.* "$out"/.speech[12]."$$".wav "$out"/.speech."$$".json' EXIT

# Writes to a temporary name of this run first, so an interrupted run never leaves a truncated
# video and two runs at once never write the same file.
make() {
    local name=$1
    shift
    [ -s "$out/$name" ] && return 0
    local tmp="$out/.$name.$$.tmp.${name##*.}"
    "$@" "$tmp"
    mv -f -- "$tmp" "$out/$name"
}

cuts() {
    ff -f lavfi -i "color=c=red:s=320x240:r=25:d=1" \
       -f lavfi -i "color=c=lime:s=320x240:r=25:d=1" \
       -f lavfi -i "color=c=blue:s=320x240:r=25:d=1" \
       -f lavfi -i "sine=frequency=440:sample_rate=16000:duration=2" \
       -filter_complex "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v];[3:a]adelay=500|500,apad=whole_dur=3[a]" \
       -map "[v]" -map "[a]" -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 \
       -c:a aac -ac 1 -t 3 "$1"
}

text() {
    ff -f lavfi -i "color=c=white:s=640x240:r=25:d=2" \
       -vf "drawtext=fontfile=$font:text='QUORVANE 42':fontsize=72:fontcolor=black:x=(w-text_w)/2:y=(h-text_h)/2" \
       -c:v libx264 -preset veryfast -pix_fmt yuv420p -t 2 "$1"
}

# espeak-ng's output without the silence it puts before and after the words, as 16 kHz mono.
say() {
    local wav=$1 text=$2
    espeak-ng -v en-us -s 140 -w "$wav.in.wav" "$text"
    ff -i "$wav.in.wav" -af "silenceremove=start_periods=1:start_threshold=-50dB,areverse,silenceremove=start_periods=1:start_threshold=-50dB,areverse" \
       -ar 16000 -ac 1 -c:a pcm_s16le "$wav"
    rm -f -- "$wav.in.wav"
}

seconds() { ffprobe -v error -show_entries stream=duration -of csv=p=0 "$1"; }

# Makes speech.mp4 and speech.json together (a speech.mp4 without its speech.json is remade).
speech() {
    [ -s "$out/speech.mp4" ] && [ -s "$out/speech.json" ] && return 0
    local first="$out/.speech1.$$.wav" second="$out/.speech2.$$.wav"
    local video="$out/.speech.mp4.$$.tmp.mp4" facts="$out/.speech.$$.json"
    local text1="Good morning everyone." text2="This is a test of speech recognition."
    say "$first" "$text1"
    say "$second" "$text2"
    local d1 d2
    d1=$(seconds "$first")
    d2=$(seconds "$second")
    ff -i "$first" -i "$second" -f lavfi -i "color=c=gray:s=320x240:r=25" \
       -filter_complex "[0:a]adelay=500:all=1,apad=pad_dur=1[a0];[a0][1:a]concat=n=2:v=0:a=1,apad=pad_dur=0.5[a]" \
       -map 2:v -map "[a]" -shortest \
       -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 1 "$video"
    awk -v d1="$d1" -v d2="$d2" -v t1="$text1" -v t2="$text2" 'BEGIN {
        s1 = 0.5; e1 = s1 + d1; s2 = e1 + 1.0; e2 = s2 + d2
        printf "{\"sentences\": [\"%s\", \"%s\"], \"spoken\": [[%.3f, %.3f], [%.3f, %.3f]]}\n", t1, t2, s1, e1, s2, e2
    }' >"$facts"
    rm -f -- "$first" "$second"
    mv -f -- "$video" "$out/speech.mp4"
    mv -f -- "$facts" "$out/speech.json"
}

silent() {
    ff -f lavfi -i "color=c=gray:s=320x240:r=25:d=2" -f lavfi -i "anullsrc=r=16000:cl=mono" \
       -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 1 -t 2 "$1"
}

face() {
    ff -loop 1 -framerate 25 -i "$portrait" \
       -vf "scale=-2:480,pad=640:480:(ow-iw)/2:0:black,format=yuv420p" \
       -c:v libx264 -preset veryfast -t 2 "$1"
}

face_image() { cp -- "$portrait" "$1"; }

sample() {
    ff -loop 1 -framerate 25 -i "$portrait" -i "$out/speech.mp4" \
       -filter_complex "[0:v]split[a][b];[a]scale=-2:480,pad=640:480:(ow-iw)/2:0:black,setsar=1,trim=duration=2.4[v0];[b]hflip,scale=-2:330,pad=640:480:(ow-iw)/2:0:white,setsar=1,drawtext=fontfile=$font:text='QUORVANE 42':fontsize=64:fontcolor=black:x=(w-text_w)/2:y=h-text_h-40,trim=duration=60[v1];[v0][v1]concat=n=2:v=1:a=0,format=yuv420p[v]" \
       -map "[v]" -map 1:a -c:v libx264 -preset veryfast -c:a aac -ac 1 -t 5.7 "$1"
}

make cuts.mp4 cuts
make text.mp4 text
speech
make silent.mp4 silent
make face.mp4 face
make face.jpg face_image
make sample.mp4 sample
