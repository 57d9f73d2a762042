# shellcheck shell=bash
# Sourced by the scripts that run the EDK II build: the cached EDK II tree, and
# the environment its build command needs.
#   . scripts/edk2-env.sh; edk2_env WHO WORKSPACE PACKAGES_PATH CONF_PATH
# $root must be the repository root.

# shellcheck disable=SC2154 # root is set by the script that sources this
edk2="$root/.cache/edk2-2022.11"

edk2_env () {
  local who=$1
  [ -f "$edk2/edksetup.sh" ] || { echo "$who: no EDK II tree; run scripts/setup.sh" >&2; exit 1; }
  export WORKSPACE=$2
  export PACKAGES_PATH=$3
  export CONF_PATH=$4
  export EDK_TOOLS_PATH="$edk2/BaseTools"
  export PYTHON_COMMAND=python3
  mkdir -p "$CONF_PATH"
  set +u
  # shellcheck disable=SC1091
  . "$edk2/edksetup.sh" BaseTools >/dev/null
  set -u
}
