# The start the Xvfb smoke tests share; sourced by them. `smoke_start <tool>... -- "$@"` runs the
# calling script again inside Xvfb (exit 77, skipped, when a tool is missing), then gives it an empty
# home in $home (removed at exit) with its data, config and runtime folders, and creates $out.
smoke_start() {
  local tools=()
  while [ "$1" != "--" ]; do tools+=("$1"); shift; done
  shift
  if [ -z "${VORY_SMOKE_IN_XVFB:-}" ]; then
    for tool in xvfb-run "${tools[@]}"; do
      if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup installs it)"
        exit 77
      fi
    done
    export VORY_SMOKE_IN_XVFB=1
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
  fi
  mkdir -p "$out"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/data" "$home/config" "$home/run"
  chmod 700 "$home/run"
  export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
}
