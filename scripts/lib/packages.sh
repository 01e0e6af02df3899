# Installs Debian packages that are missing, sourced by the scripts that
# need packages:
#
#   . scripts/lib/packages.sh
#   install_packages WHO PACKAGE...
#
# Idempotent: packages already installed are left alone, and the package
# lists are refreshed at most once per process, and only when something must
# be installed. It says what it installs, on standard error. apt is quiet
# while it works; when it fails, its own output is shown, so the reason (a
# package that is not found, a configuration step that failed) is there.
# Runs as root, or through sudo.

_packages_updated=false

packages_missing() {  # PACKAGE... -> the ones not installed, one per line
  local p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || echo "$p"
  done
}

_packages_apt() {  # WHO apt-get arguments...
  local who="$1" log status=0
  shift
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  log="$(mktemp)"
  # Another install may hold dpkg's lock for a while: waiting beats failing.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$who: apt-get $* failed (status $status); its output:" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

install_packages() {  # WHO PACKAGE...
  local who="$1"
  shift
  local missing
  mapfile -t missing < <(packages_missing "$@")
  ((${#missing[@]})) || return 0
  echo "$who: installing ${missing[*]}" >&2
  if ! $_packages_updated; then
    _packages_apt "$who" update || return
    _packages_updated=true
  fi
  _packages_apt "$who" install -y --no-install-recommends "${missing[@]}"
}
