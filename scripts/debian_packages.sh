# Sourced by the test stages: installs Debian packages that are missing (as root, or through
# sudo), so that a fresh machine or CI gets what a stage needs. The package lists are updated at
# most once per run.
ensure_debian_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "installing Debian packages: ${missing[*]}" >&2
    local run_as_root=()
    [ "$(id -u)" = 0 ] || run_as_root=(sudo)
    if [ -z "${TAMARACK_APT_UPDATED:-}" ]; then
        "${run_as_root[@]}" apt-get update -qq >/dev/null
        export TAMARACK_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}
