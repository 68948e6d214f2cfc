# The distribution's packages: installing tools on the machine, and downloading binary packages
# from the unstable suite with a private apt configuration (the machine's own apt state is left
# alone). Sourced by scripts/python-packaged, scripts/python314t, scripts/aarch64 and
# scripts/instrumented; the caller defines `log`.

# can_apt_install: whether this process may install packages (apt-get is there and it is root).
can_apt_install() { command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; }

# apt_install [OPTION...] PACKAGE...: installs them, refreshing the package lists only when a
# first attempt fails (a fresh machine may have none yet).
apt_install() {
  log "installing $*"
  local install=(apt-get install -y -q "$@")
  DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null; }
}

# The archive address comes from the machine's own apt configuration; only the suite differs.
archive_uri() {
  local uri=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' /etc/apt/sources.list.d/*.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) { print $i; exit } else break } }' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { log "no archive address in the apt configuration"; exit 1; }
  printf '%s\n' "$uri"
}

# download_unstable STATE DEST ARCH PACKAGE...: fetches the unstable suite's package lists for
# ARCH into STATE (lists and apt's cache), then the named packages' .deb files into DEST.
download_unstable() {
  local state="$1" dest="$2" arch="$3" uri keyring="/usr/share/keyrings/debian-archive-keyring.gpg"
  shift 3
  uri=$(archive_uri)
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$dest"
  printf 'deb [arch=%s signed-by=%s] %s sid main\n' "$arch" "$keyring" "$uri" > "$state/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$state/sources.list" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$state/lists"
    -o "Dir::Cache=$state/cache" -o Debug::NoLocking=1 -o "APT::Architectures=$arch" -o "APT::Architecture=$arch")
  [ "$(id -u)" = 0 ] && opts+=(-o APT::Sandbox::User=root)
  log "fetching the unstable suite's package lists ($arch)"
  apt-get "${opts[@]}" update -q >/dev/null
  log "downloading $# packages ($arch)"
  (cd "$dest" && apt-get "${opts[@]}" download -q "$@" >/dev/null)
}
