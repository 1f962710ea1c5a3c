# Sourced by the Wine test scripts: wine_session PREFIX makes a throwaway
# Wine prefix at PREFIX and a private Xvfb display (Wine's windows need
# one), and stops both when the script exits. Sets $wine, $wineserver and
# the user's %APPDATA% ($wine_appdata, Windows; $wine_roaming, Unix);
# needs Debian's wine64 and xvfb.

wine=/usr/lib/wine/wine64  # directly: no wine32 warning
wineserver=/usr/lib/wine/wineserver

# Wine and Xvfb are not part of scripts/bootstrap (only these scripts, run
# by hand, need them): installed here when missing.
wine_packages() {
  local missing=() p
  for p in wine64 xvfb python3-cryptography; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
}

# The tests run as a user whose name is in Cyrillic, as many users' are: the
# profile, and with it the data folder, lies outside the ANSI code page.
wine_user=Пётр

wine_session() {
  wine_packages
  export WINEPREFIX="$1"
  export USER=$wine_user LOGNAME=$wine_user LANG=C.UTF-8 LC_ALL=C.UTF-8
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
  local n=90
  while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  wine_xvfb=$!
  for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
  trap wine_session_end EXIT
  "$wine" wineboot --init >/dev/null 2>&1
  # %APPDATA% as the program sees it, and the same folder on this side.
  # (cmd's echo would print it in the console's code page, as "????".)
  wine_appdata='C:\users\'"$wine_user"'\AppData\Roaming'
  wine_roaming="$WINEPREFIX/drive_c/users/$wine_user/AppData/Roaming"
  if [ ! -d "$wine_roaming" ]; then
    echo "wine-session: Wine made no profile for $wine_user ($wine_roaming)" >&2
    exit 1
  fi
}

wine_session_end() {
  "$wineserver" -k >/dev/null 2>&1 || true
  kill "$wine_xvfb" 2>/dev/null || true
}

# A Unix path as the Windows program sees it (Wine's Z: drive is /).
winpath() {
  local p
  p=$(realpath -m "$1")
  echo "Z:${p//\//\\}"
}
