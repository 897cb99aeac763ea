# Sourced by the project's scripts: puts the project-local Node (installed by
# install-deps.sh when the system's is missing or too old) first on PATH.
_yvo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -x "$_yvo_root/.tools/node/bin/node" ]; then
  case ":$PATH:" in
    *":$_yvo_root/.tools/node/bin:"*) ;;
    *) export PATH="$_yvo_root/.tools/node/bin:$PATH" ;;
  esac
fi
unset _yvo_root
