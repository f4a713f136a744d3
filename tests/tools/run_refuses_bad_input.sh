#!/usr/bin/env bash
# tools/run.sh refuses bad input before it installs or starts anything: one line on standard
# error, nothing on standard output, exit status 2, and no state directory made. `--help`
# answers in a few lines with status 0.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

mkdir -p "$tmp/empty" "$tmp/no-videos"
echo "just words" >"$tmp/notes.txt"
cp "$tmp/notes.txt" "$tmp/no-videos/notes.txt"
cp /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg "$tmp/photo.jpg"
cp "$tmp/photo.jpg" "$tmp/no-videos/photo.jpg"
: >"$tmp/empty.mp4"

# case: arguments | what the error line must say
cases=(
    "$tmp/missing.mp4|no such file or directory: $tmp/missing.mp4"
    "$tmp/notes.txt|not a video: $tmp/notes.txt"
    "$tmp/photo.jpg|not a video: $tmp/photo.jpg"
    "$tmp/empty.mp4|not a video: $tmp/empty.mp4"
    "$tmp/empty|no videos in directory: $tmp/empty"
    "$tmp/no-videos|no videos in directory: $tmp/no-videos"
    "--bogus|unknown option: --bogus (see tools/run.sh --help)"
    "--home|--home needs a directory"
)
for c in "${cases[@]}"; do
    arg=${c%%|*}
    want=${c#*|}
    out=$("$root/tools/run.sh" --home "$tmp/home" "$arg" 2>"$tmp/err")
    status=$?
    err=$(cat "$tmp/err")
    lines=$(wc -l <"$tmp/err")
    if [ $status != 2 ] || [ "$lines" != 1 ] || [ "$err" != "run.sh: $want" ] || [ -n "$out" ]; then
        echo "FAIL: run.sh $arg exited $status with stdout [$out] and stderr [$err]" >&2
        fail=1
    fi
done
# A bad path after a good one is still refused.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "color=c=red:s=64x64:r=5:d=1" "$tmp/ok.mp4" || fail=1
"$root/tools/run.sh" --home "$tmp/home" "$tmp/ok.mp4" "$tmp/gone.mp4" 2>"$tmp/err" >/dev/null
status=$?
if [ $status != 2 ] || [ "$(cat "$tmp/err")" != "run.sh: no such file or directory: $tmp/gone.mp4" ]; then
    echo "FAIL: a missing second video gave $status: $(cat "$tmp/err")" >&2
    fail=1
fi
if [ -e "$tmp/home" ]; then
    echo "FAIL: refused input still made the state directory" >&2
    fail=1
fi

help=$("$root/tools/run.sh" --help)
status=$?
if [ $status != 0 ] || ! grep -q 'usage: tools/run.sh' <<<"$help" || [ "$(wc -l <<<"$help")" -gt 12 ]; then
    echo "FAIL: --help exited $status with: $help" >&2
    fail=1
fi
exit $fail
