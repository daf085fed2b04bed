# Helpers shared by the scripts: source it, do not run it.

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# missing_packages PKG...: prints each Debian package of the list that is not
# installed, one per line.
missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "$p"
    fi
  done
}

# need_packages PKG...: installs the Debian packages of the list that are not
# installed yet (without their recommendations); does nothing when all are.
need_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [[ ${#missing[@]} -gt 0 ]] || return 0
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# configure DIR [CMAKE-ARGUMENT...]: a Ninja build tree of this checkout in
# DIR, compiled through ccache when it is installed.
configure() {
  local dir=$1
  shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}
# ccache keys its cache on paths below the checkout, so that every checkout
# of the tree shares it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
