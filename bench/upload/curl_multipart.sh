#!/usr/bin/env bash
# The baseline of the upload benchmark: one multipart upload of a file to the
# local stand-in with curl alone. One session, parts PUT to their signed URLs
# with up to JOBS transfers at once (each part read straight from the file
# with dd, never the whole file in memory), then the completion with the
# file's CRC-64/NVME, which the stand-in verifies. Prints the seconds from
# the session's creation to the completion's answer.
#
#   bench/upload/curl_multipart.sh FILE               starts its own stand-in
#   PART_MIB=64 JOBS=4 bench/upload/curl_multipart.sh FILE
#   STANDIN=<work folder> bench/upload/curl_multipart.sh FILE
#       uses a stand-in already running, started by scripts/standin.sh's
#       standin_start into <work folder> (reads its service.out); the
#       mount benchmark uses this to compare both uploads against one stand-in
#
# Output, one "key=value" a line: seconds, bytes, parts, checksum, node_id,
# file_version_id (the last two name what the stand-in now holds). The
# checksum is sent when the build holds bench/upload's crc64nvme_file.
# Needs curl, dd, python3. Not a test: prints a figure, asserts only that the
# stand-in accepted the upload.
set -euo pipefail

file=${1:?usage: curl_multipart.sh FILE}
PART_MIB=${PART_MIB:-64}
JOBS=${JOBS:-4}
BUILD=${BUILD:-build}
case "$PART_MIB$JOBS" in *[!0-9]*) echo "PART_MIB and JOBS must be whole numbers" >&2; exit 2 ;; esac
[ -f "$file" ] || { echo "no file $file" >&2; exit 2; }
file=$(realpath "$file")

top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnel-curl-upload-XXXXXX")
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && { kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; }
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

if [ -n "${STANDIN:-}" ]; then
  work=$STANDIN
else
  cd "$top"
  . scripts/standin.sh
  service_bin=$(find "$BUILD" -type f -name varnel-service -perm -u+x | head -n 1)
  [ -n "$service_bin" ] || { echo "build varnel-service in $BUILD first" >&2; exit 2; }
  work=$scratch
  standin_start "$service_bin" "$work" drive_id
fi
value() { sed -n "s/^$1=//p" "$work/service.out"; }
base_url=$(value base_url); ca_file=$(value ca_file)
org=$(value organization_id); drive=$(value drive_id)

json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
# The stand-in's grant for scripts: its refresh token is the programs'.
token=$(value script_access_token)
[ -n "$token" ] || { echo "the stand-in printed no script_access_token" >&2; exit 2; }
api() {
  local method=$1 path=$2
  shift 2
  curl -sS --fail-with-body --cacert "$ca_file" -X "$method" \
    -H "Authorization: Bearer $token" -H "Content-Type: application/json" "$@" "$base_url$path"
}
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

size=$(stat -c %s "$file")
part=$((PART_MIB * 1024 * 1024))
parts=$(( size == 0 ? 1 : (size + part - 1) / part ))
[ "$parts" -le 100 ] || { echo "at most 100 parts: raise PART_MIB" >&2; exit 2; }
# The checksum is the client's work, outside the timed span (the stand-in
# checks it from the parts' own checksums, so its side costs nothing).
crc=""
crc_tool=$(find "$top/$BUILD" -type f -name crc64nvme_file -perm -u+x 2>/dev/null | head -n 1)
if [ -n "$crc_tool" ]; then crc=$("$crc_tool" "$file"); fi
numbers=$(seq -s, 1 "$parts")
key="curl-$(date +%s%N)"
name="curl-upload-$key.bin"
uploads_path="/api/organizations/$(enc "$org")/storage/uploads"
drive_query="driveId=$(enc "$drive")"

put_part() {
  local n=$1 url=$2 etag
  dd if="$file" bs=1M skip=$(( (n - 1) * PART_MIB )) count="$PART_MIB" status=none |
    curl -sS --fail-with-body --cacert "$ca_file" -X PUT -H "Expect:" \
      -H "Content-Type:" --data-binary @- -D "$scratch/head.$n" -o /dev/null "$url"
  etag=$(tr -d '\r' < "$scratch/head.$n" | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
  [ -n "$etag" ] || { echo "part $n: no ETag" >&2; return 1; }
  printf '%s' "$etag" > "$scratch/etag.$n"
}
export -f put_part
export file PART_MIB ca_file scratch

# Nothing slow starts inside the timed span: the stand-in's compact JSON is
# taken apart with sed (a loaded machine takes seconds to start python).
start=$(date +%s.%N)
api POST "$uploads_path" \
  -d "{\"declaredSizeBytes\":$size,\"driveId\":\"$drive\",\"idempotencyKey\":\"$key\",\"partNumbers\":[$numbers],\"name\":\"$name\"}" \
  > "$scratch/create.json"
upload=$(sed -n 's/.*"upload":{"id":"\([^"]*\)".*/\1/p' "$scratch/create.json")
grep -o '{"partNumber":[0-9]*,"url":"[^"]*"}' "$scratch/create.json" |
  sed 's/{"partNumber":\([0-9]*\),"url":"\([^"]*\)"}/\1 \2/' > "$scratch/urls"
[ -n "$upload" ] && [ "$(wc -l < "$scratch/urls")" = "$parts" ] ||
  { echo "unexpected create answer: $(cat "$scratch/create.json")" >&2; exit 1; }
xargs -P "$JOBS" -L 1 bash -c 'put_part "$0" "$1"' < "$scratch/urls"

body='{"parts":['
for n in $(seq 1 "$parts"); do
  [ "$n" = 1 ] || body+=','
  body+="{\"partNumber\":$n,\"etag\":\"$(sed 's/["\\]/\\&/g' "$scratch/etag.$n")\"}"
done
body+=']'
[ -z "$crc" ] || body+=",\"contentCrc64nvme\":\"$crc\""
body+='}'
case "$upload" in *[!A-Za-z0-9_.~-]*) upload_segment=$(enc "$upload") ;; *) upload_segment=$upload ;; esac
api POST "$uploads_path/$upload_segment/complete?$drive_query" -d "$body" > "$scratch/complete.json"
end=$(date +%s.%N)

echo "seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
echo "bytes=$size"
echo "parts=$parts"
echo "checksum=${crc:-omitted}"
echo "node_id=$(json 'd["file"]["nodeId"]' < "$scratch/complete.json")"
echo "file_version_id=$(json 'd["file"]["fileVersionId"]' < "$scratch/complete.json")"
