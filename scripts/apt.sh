# The distribution's packages: installing tools on the machine, and downloading binary and source
# packages from the unstable suite with a private apt configuration (the machine's own apt state is
# left alone). Sourced by scripts/python-packaged, scripts/cpython-source, scripts/aarch64 and
# scripts/instrumented; the caller defines `log`.

debian_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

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

# private_apt_options STATE ARCH LINE: the options of apt-get for a private configuration in STATE
# whose one source is LINE (with the archive's address where it says URI), for ARCH; one a line.
private_apt_options() {
  local state="$1" arch="$2" line="$3"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  printf '%s\n' "${line/URI/$(archive_uri)}" > "$state/sources.list"
  printf '%s\n' -o "Dir::Etc::sourcelist=$state/sources.list" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$state/lists" \
    -o "Dir::Cache=$state/cache" -o Debug::NoLocking=1 -o "APT::Architectures=$arch" -o "APT::Architecture=$arch"
  [ "$(id -u)" = 0 ] && printf '%s\n' -o APT::Sandbox::User=root
  return 0
}

# download_unstable STATE DEST ARCH PACKAGE...: fetches the unstable suite's package lists for
# ARCH into STATE (lists and apt's cache), then the named packages' .deb files into DEST.
download_unstable() {
  local state="$1" dest="$2" arch="$3" opts
  shift 3
  mkdir -p "$dest"
  mapfile -t opts < <(private_apt_options "$state" "$arch" "deb [arch=$arch signed-by=$debian_keyring] URI sid main")
  log "fetching the unstable suite's package lists ($arch)"
  apt-get "${opts[@]}" update -q >/dev/null
  log "downloading $# packages ($arch)"
  (cd "$dest" && apt-get "${opts[@]}" download -q "$@" >/dev/null)
}

# download_unstable_source STATE DEST PACKAGE: the upstream source archive of the unstable suite's
# source package into DEST; prints its path. Its sha256 is the one the suite's signed index gives.
download_unstable_source() {
  local state="$1" dest="$2" package="$3" opts uri name size hash
  mkdir -p "$dest"
  mapfile -t opts < <(private_apt_options "$state" amd64 "deb-src [signed-by=$debian_keyring] URI sid main")
  log "fetching the unstable suite's source lists"
  apt-get "${opts[@]}" update -q >/dev/null
  read -r uri name size hash < <(cd "$dest" && apt-get "${opts[@]}" --print-uris source "$package" 2>/dev/null |
    grep -E "^'[^']*\.orig\.tar\.[a-z0-9]+' " | tr -d "'")
  [ -n "${hash:-}" ] || { log "no upstream source archive of $package in the unstable suite"; exit 1; }
  log "downloading $name ($size bytes)"
  curl -fsS -o "$dest/$name" "$uri"
  echo "${hash#SHA256:}  $dest/$name" | sha256sum --check --quiet - || { log "$name does not have the sha256 of the index"; exit 1; }
  printf '%s\n' "$dest/$name"
}
