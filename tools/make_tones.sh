#!/bin/sh
# Makes the call-progress tones and ring tunes the phone plays, as 16 kHz
# mono 16-bit WAV files, with sox. Each file holds one cadence period; the
# player repeats it. Usage: make_tones.sh <folder>
set -eu

out=${1:?usage: make_tones.sh <folder>}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# tone <file> <seconds on> <seconds off> <Hz> [<Hz>]: one burst and its gap.
tone() {
    file=$1 on=$2 off=$3 f1=$4 f2=${5:-}
    if [ -n "$f2" ]; then
        sox -n -r 16000 -b 16 -c 1 "$file" synth "$on" sine "$f1" synth "$on" sine mix "$f2" gain -6 pad 0 "$off"
    else
        sox -n -r 16000 -b 16 -c 1 "$file" synth "$on" sine "$f1" gain -6 pad 0 "$off"
    fi
}

# join <name> <part>...: the parts one after the other as <folder>/<name>.wav.
join() {
    name=$1
    shift
    if [ $# -eq 1 ]; then
        cp "$1" "$out/$name.wav"
    else
        sox "$@" "$out/$name.wav"
    fi
}

tone "$work/dial.wav" 1 0 350 440
join "Dial" "$work/dial.wav"
# The dial tone of a line with calls diverted or not disturbed: stuttered.
tone "$work/stutter.wav" 0.1 0.1 350 440
join "SpecialProceed" "$work/stutter.wav" "$work/stutter.wav" "$work/stutter.wav" "$work/dial.wav"
tone "$work/ring1.wav" 0.4 0.2 400 450
tone "$work/ring2.wav" 0.4 2 400 450
join "Ringing" "$work/ring1.wav" "$work/ring2.wav"
tone "$work/busy.wav" 0.375 0.375 400
join "Busy" "$work/busy.wav"
tone "$work/nu.wav" 1 0 400
join "Unobtainable" "$work/nu.wav"
tone "$work/hold.wav" 0.2 2.8 400
join "Hold" "$work/hold.wav"
tone "$work/cw1.wav" 0.1 0.1 400
tone "$work/cw2.wav" 0.1 3 400
join "CallWaiting" "$work/cw1.wav" "$work/cw2.wav"
tone "$work/tone.wav" 0.5 0 1400
join "Tone" "$work/tone.wav"

# Ring tunes 0 to 9: a pair of bursts whose pitch and pace differ per tune.
n=0
for pair in "400 450" "500 550" "600 650" "700 750" "800 850" "900 950" "1000 1050" "1100 1150" "1200 1250" "1300 1350"; do
    set -- $pair
    tone "$work/rt$n-a.wav" 0.4 0.2 "$1" "$2"
    tone "$work/rt$n-b.wav" 0.4 "$(awk "BEGIN { print 1.6 + $n * 0.1 }")" "$2" "$1"
    join "Ring Tune $n" "$work/rt$n-a.wav" "$work/rt$n-b.wav"
    n=$((n + 1))
done
