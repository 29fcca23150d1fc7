#!/bin/sh
# Starts the installed hub in the person's own folder, $XDG_DATA_HOME/velmora (by default
# ~/.local/share/velmora, made private), so that its profile store, its services and the database
# service's files all live there whatever folder it was started from. Variables the person set
# already are kept. The hub lies in ../lib/velmora-central beside this script's own folder.
set -eu

here=$(dirname "$(readlink -f "$0")")
hub="$here/../lib/velmora-central/velmora_central"

# Any argument is for the hub's command line (its help, its version, or a refusal), answered
# before anything starts: the person's folder is neither made nor entered for it.
if [ "$#" -gt 0 ]; then
  exec "$hub" "$@"
fi

# Only an absolute XDG_DATA_HOME counts; anything else falls back to the default.
case "${XDG_DATA_HOME:-}" in
  /*) base=$XDG_DATA_HOME ;;
  *)
    if [ -z "${HOME:-}" ]; then
      echo "velmora-central: HOME is not set; cannot choose the data folder" >&2
      exit 1
    fi
    base=$HOME/.local/share
    ;;
esac
data=$base/velmora

# Folders made here (the base too, when missing) are private from the start.
(umask 077 && mkdir -p "$data")
chmod 0700 "$data"
cd "$data"

export LOCALAPPDATA="${LOCALAPPDATA:-$data}"
export AMBERLODE_DATA_DIR="${AMBERLODE_DATA_DIR:-$data/data/amberlode}"

exec "$hub" "$@"
