# needs: /usr/lib/wine/wine64
# Wine for the shell tests, sourced: finds Debian's wine64 and its server,
# and removes what a test's own Wine prefix leaves behind.
#
#   . tests/support/wine.sh
#   wine_find || exit 1        sets $wine and $wineserver
#   wine_prefix_cleanup        after the test, with WINEPREFIX still set

wine_find() {
  wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine="$(command -v wine64 || true)"
  if [ -z "$wine" ]; then
    echo "FAIL: wine64 is missing (Debian package wine64)"
    return 1
  fi
  wineserver="$(dirname "$(readlink -f "$wine")")/wineserver"
  # Wine keeps a Windows name as a Unix one in the locale's encoding: under no
  # UTF-8 locale (a bare container sets none) a name beyond ASCII cannot be made.
  export LC_ALL=C.UTF-8
}

# Ends the prefix's Wine server and removes the socket folder Debian's Wine
# keeps for it in /tmp/wine-*/server-<dev>-<inode> of the prefix.
wine_prefix_cleanup() {
  [ -d "${WINEPREFIX:-}" ] || return 0
  local id d
  id="$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))"
  if [ -x "${wineserver:-}" ]; then "$wineserver" -k 2>/dev/null || true; "$wineserver" -w 2>/dev/null || true; fi
  for d in /tmp/wine-*/"$id"; do
    [ -d "$d" ] || continue
    rm -rf "$d"
    rmdir "$(dirname "$d")" 2>/dev/null || true
  done
}
