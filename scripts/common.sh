# Shared by scripts/server, scripts/client and scripts/test; sourced, not run.
#
# CHAT_BUILD_DIR picks the build directory (default: build/ in the checkout);
# the sanitizer builds of scripts/test sit beside it as <dir>-asan, <dir>-tsan.

chat_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
chat_build_dir=${CHAT_BUILD_DIR:-$chat_root/build}
case $chat_build_dir in
/*) ;;
*) chat_build_dir=$chat_root/$chat_build_dir ;;
esac

chat_packages=(
    cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libasio-dev
    libsodium-dev # sessions' key exchange, sealing and password hash; discovery cookies' keyed hash
    x11-utils xfonts-encodings # luit and its Big5 table
    iproute2 vde2 tcpdump      # network-namespace tests; an emulated wire for them; a capture of what crosses it
    clang libclang-rt-14-dev   # fuzzers and sanitizers
    ncat procps xxd
    python3-dissononce python3-argon2 # a peer on another Noise implementation, and its password hash, for the interop tests
    gdb                               # gcore: a live host's core file holds none of a connection's keys
    dpkg-dev man-db # the package's library dependencies; reading its manual pages
    lintian         # checking the package as Debian's tools do
)

chat_say() { printf '== %s\n' "$*" >&2; }

# Installs whichever of the packages is missing; touches nothing otherwise.
chat_install_packages() {
    local missing=() pkg
    for pkg in "${chat_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { chat_say "need root to install: ${missing[*]}"; return 1; }
        sudo=(sudo)
    fi
    chat_say "installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# chat_build DIR [cmake options...] [-- targets...]: configures DIR once
# (Ninja, RelWithDebInfo, plus the options), then builds it incrementally,
# everything or just the targets. A DIR configured earlier keeps its own
# settings and generator.
chat_build() {
    local dir=$1 options=() targets=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift && targets=(--target "$@")
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        chat_say "configuring $dir"
        cmake -S "$chat_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" || return
    fi
    chat_say "building $dir"
    cmake --build "$dir" "${targets[@]}"
}

# Runs a built program as the installed commands run theirs (scripts/launch).
chat_launch() {
    exec "$chat_root/scripts/launch" "$1"
}
