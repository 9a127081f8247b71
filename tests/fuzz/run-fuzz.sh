#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes for a bounded time, two thirds of it the JSON decoder and a third the fetch helper's
# answer as the program reads it: tests/fuzz/run-fuzz.sh [seconds [jobs]]
# (60 seconds and one process unless told otherwise; more jobs run libFuzzer's fork mode).
# Exits non-zero when libFuzzer finds a crash, a leak, a hang or a broken invariant.
set -euo pipefail

seconds=${1:-60}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

cmake --preset fuzz
cmake --build --preset fuzz --target decode_fuzz answer_fuzz

work=build/fuzz/decode-fuzz
corpus=$work/corpus
mkdir -p "$corpus" "$work/artifacts"

# Seeds: the conformance corpus and a few answers shaped like the station's.
install -m 0644 -t "$corpus" tests/decoding/JSONTestSuite/test_parsing/*.json
printf '%s' '{"time":1700000000,"artist":"Miles Davis","title":"So What","album":"Kind of Blue","year":"1959","cover":"https://img.example/k.jpg"}' >"$corpus/seed-full"
printf '%s' '{"TITLE":"\u00e9\ud83d\ude00\uD800x","ArtIſt":null,"time":-9223372036854775808,"x":[{"y":[1e9,-0.5,true]}]}' >"$corpus/seed-mixed"
printf '%s' '{"title":"t","title":"\u0000","year":"1959","time":12.5}' >"$corpus/seed-faults"
printf '\x7b"album":"\xc3\xa9\xed\xa0\x80\xf0\x9f\x98\xe0\x80\xff"\x7d' >"$corpus/seed-utf8"
printf '%s' ' null ' >"$corpus/seed-null"

cat >"$work/json.dict" <<'DICT'
"{"
"}"
"["
"]"
":"
","
"\""
"null"
"true"
"false"
"-0"
"1e+"
".5"
"\\u"
"\\uD800"
"\\uDC00"
"\\\\"
"\xc5\xbf"
"\xe2\x84\xaa"
"\"time\":"
"\"title\":"
"\"artist\":"
"\"album\":"
"\"year\":"
"\"cover\":"
"9223372036854775807"
"-9223372036854775808"
DICT

parallel=()
if ((jobs > 1)); then parallel=(-fork="$jobs"); fi
decoder_seconds=$(( seconds * 2 / 3 ))

# Inputs stay small: longer ones only repeat the same paths, and deep nesting has its own tests.
build/fuzz/tests/fuzz/decode_fuzz "$corpus" "${parallel[@]}" \
    -dict="$work/json.dict" \
    -artifact_prefix="$work/artifacts/" \
    -max_total_time="$decoder_seconds" \
    -max_len=4096 \
    -timeout=10 \
    -print_final_stats=1

# The answer: what the helper writes, and what a compromised one might.
work=build/fuzz/answer-fuzz
corpus=$work/corpus
mkdir -p "$corpus" "$work/artifacts"
printf '%s' '6:record,10:1734712345,6:Bonobo,6:Kerala,9:Migration,4:2017,24:https://img.example/k.jpg,' >"$corpus/seed-record"
printf '%s' '7:failure,46:status code error: 503 503 Service Unavailable,' >"$corpus/seed-failure"
printf '6:record,20:-9223372036854775808,3:a\nb,2:\0\0,0:,0:,0:,' >"$corpus/seed-edges"
printf '%s' '7:failure,0:,' >"$corpus/seed-empty-failure"
printf '%s' '6:record,1:5,3:ab' >"$corpus/seed-cut"
cat >"$work/answer.dict" <<'DICT'
"6:record,"
"7:failure,"
":"
","
"0:,"
"10:"
"9223372036854775807"
"-9223372036854775808"
DICT

exec build/fuzz/tests/fuzz/answer_fuzz "$corpus" "${parallel[@]}" \
    -dict="$work/answer.dict" \
    -artifact_prefix="$work/artifacts/" \
    -max_total_time="$(( seconds - decoder_seconds ))" \
    -max_len=4096 \
    -timeout=10 \
    -print_final_stats=1
