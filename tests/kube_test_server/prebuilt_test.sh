#!/usr/bin/env bash
# scripts/kube-test-server takes a prebuilt kube-apiserver only when it is of the machine's
# package version and its checksum holds; otherwise it goes on to build (stopped here by
# NORVANE_KTS_NO_BUILD, since a real build takes a quarter of an hour).
#   prebuilt_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(apt-cache show --no-all-versions kubernetes-client 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
if [ -z "$version" ]; then
  echo "SKIP: apt-cache knows no kubernetes-client package"
  exit 77
fi
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A stand-in binary, its archive and checksum in the layout of the shared cache.
printf '#!/bin/sh\necho stand-in kube-apiserver\n' >"$work/kube-apiserver"
good_sum=$(sha256sum "$work/kube-apiserver" | cut -d' ' -f1)
make_prebuilt() { # make_prebuilt DIR VERSION SUM
  mkdir -p "$1/$2"
  xz -c "$work/kube-apiserver" >"$1/$2/kube-apiserver.xz"
  echo "$3  kube-apiserver" >"$1/$2/SHA256SUMS"
}

# case NAME PREBUILT_DIR EXPECT(taken|refused) LOG_PATTERN
check_case() {
  local name=$1 prebuilt=$2 expect=$3 pattern=$4 cache=$work/cache-$1 out status
  out=$(NORVANE_KTS_CACHE=$cache NORVANE_KTS_PREBUILT=$prebuilt NORVANE_KTS_NO_BUILD=1 \
    "$script" build 2>"$work/$name.err")
  status=$?
  if [ "$expect" = taken ]; then
    [ "$status" -eq 0 ] || fail "$name: status $status: $(cat "$work/$name.err")"
    [ "$out" = "$cache/$version/kube-apiserver" ] || fail "$name: printed '$out'"
    [ -x "$cache/$version/kube-apiserver" ] && cmp -s "$cache/$version/kube-apiserver" "$work/kube-apiserver" ||
      fail "$name: the cache does not hold the prebuilt binary, executable"
  else
    [ "$status" -ne 0 ] || fail "$name: status 0, printed '$out'"
    grep -q "NORVANE_KTS_NO_BUILD=1: not building" "$work/$name.err" ||
      fail "$name: did not go on to the build: $(cat "$work/$name.err")"
    [ ! -e "$cache/$version/kube-apiserver" ] || fail "$name: a binary was left in the cache"
  fi
  grep -qE "$pattern" "$work/$name.err" || fail "$name: no log line matching '$pattern': $(cat "$work/$name.err")"
}

make_prebuilt "$work/good" "$version" "$good_sum"
check_case good "$work/good" taken "took the prebuilt kube-apiserver"
make_prebuilt "$work/bad-sum" "$version" "$(printf '%064d' 0)"
check_case bad-sum "$work/bad-sum" refused "has checksum $good_sum, SHA256SUMS says 0{64}"
make_prebuilt "$work/other-version" "0.0.1-1" "$good_sum"
check_case other-version "$work/other-version" refused "not building"
make_prebuilt "$work/corrupt" "$version" "$good_sum"
head -c 20 "$work/corrupt/$version/kube-apiserver.xz" >"$work/corrupt/$version/cut.xz"
mv "$work/corrupt/$version/cut.xz" "$work/corrupt/$version/kube-apiserver.xz"
check_case corrupt "$work/corrupt" refused "does not unpack"
check_case none "" refused "not building"

# A binary already in the cache is used as it is, whatever the prebuilt folder holds.
cache=$work/cache-good
out=$(NORVANE_KTS_CACHE=$cache NORVANE_KTS_PREBUILT="$work/bad-sum" NORVANE_KTS_NO_BUILD=1 \
  "$script" build 2>/dev/null) || fail "kept: status $?"
[ "$out" = "$cache/$version/kube-apiserver" ] || fail "kept: printed '$out'"

[ "$failures" -eq 0 ] && echo "every case passed"
exit $((failures > 0))
