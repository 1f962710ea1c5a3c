# shellcheck shell=bash disable=SC2154  # $wine comes from wine-session.sh
# Sourced by the Wine scenarios after wine-session.sh: one PASS/FAIL line per
# check, and the registry as Wine's own reg.exe reports it.

passed=0
failed=0
check() {  # check OK WHAT [DETAIL]
  if [ "$1" = 0 ]; then
    passed=$((passed + 1))
    echo "PASS: $2"
  else
    failed=$((failed + 1))
    echo "FAIL: $2${3:+ -- $3}"
  fi
}

checks_end() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}

# The string value NAME (empty: the default value) of HKCU\KEY; fails when
# the key or the value is not there.
reg_get() {
  local key=$1 name=$2 out
  if [ -z "$name" ]; then
    out=$("$wine" reg query "HKCU\\$key" /ve 2>/dev/null) || return 1
  else
    out=$("$wine" reg query "HKCU\\$key" /v "$name" 2>/dev/null) || return 1
  fi
  # "    NAME    REG_SZ    VALUE", lines ending in CR.
  printf '%s\n' "$out" | tr -d '\r' | awk -F '    ' '
    $3 == "REG_SZ" { v = $4; for (i = 5; i <= NF; i++) v = v "    " $i; print v; found = 1; exit }
    END { exit !found }'
}

reg_key_exists() {
  "$wine" reg query "HKCU\\$1" >/dev/null 2>&1
}

reg_set() {  # reg_set KEY NAME VALUE (NAME empty: the default value)
  if [ -z "$2" ]; then
    "$wine" reg add "HKCU\\$1" /ve /d "$3" /f >/dev/null 2>&1
  else
    "$wine" reg add "HKCU\\$1" /v "$2" /d "$3" /f >/dev/null 2>&1
  fi
}

reg_delete_key() {
  "$wine" reg delete "HKCU\\$1" /f >/dev/null 2>&1 || true
}
