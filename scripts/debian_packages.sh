# Sourced by the test stages: installs Debian packages that are missing (as root, or through
# sudo), so that a fresh machine or CI gets what a stage needs. The package lists are updated at
# most once per run. Stages run side by side: apt waits for another's lock instead of failing.
apt_as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

apt_update_once() {
    if [ -z "${TAMARACK_APT_UPDATED:-}" ]; then
        apt_as_root apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
        export TAMARACK_APT_UPDATED=1
    fi
}

ensure_debian_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "installing Debian packages: ${missing[*]}" >&2
    apt_update_once
    DEBIAN_FRONTEND=noninteractive apt_as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null
}

# Makes the package lists of another architecture (Debian's name: arm64, s390x) known to apt, so
# that its packages can be downloaded (and unpacked into a root of their own, never installed).
ensure_foreign_architecture() {
    local arch="$1"
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "adding the Debian architecture $arch" >&2
        apt_as_root dpkg --add-architecture "$arch"
        unset TAMARACK_APT_UPDATED
        apt_update_once
    elif ! apt-cache show "libc6:$arch" >/dev/null 2>&1; then
        unset TAMARACK_APT_UPDATED
        apt_update_once
    fi
}
