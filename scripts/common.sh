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

# The scripts take no arguments, as the installed commands (scripts/launch)
# take none: given any, a usage line and 2, before anything is installed or
# built. PAGE: the manual page, read from the clone before it is installed.
chat_no_arguments() {
    local page=$1
    shift
    [ $# -eq 0 ] && return 0
    printf 'usage: %s   (no arguments: everything is typed at the console; see man -l %s)\n' \
        "$0" "$chat_root/docs/man/$page.1" >&2
    exit 2
}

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
    chat_say "installing ${#missing[@]} packages and what they need (apt-get shows its progress): ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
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
        chat_say "configuring $dir: the first build takes minutes (about 2 on two cores), later ones only what changed"
        cmake -S "$chat_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" || return
    fi
    chat_say "building $dir"
    # One source file can take most of a minute: a line now and then says
    # the build goes on. On a terminal it takes the place of Ninja's status
    # line, which Ninja writes again. The sleep left when the loop is ended
    # holds no pipe of the caller's open.
    local started=$SECONDS ticker status=0 clear=
    [ -t 2 ] && clear=$'\r\e[K'
    while sleep 20 </dev/null >/dev/null 2>&1; do
        printf '%s== still building %s, %d s so far\n' "$clear" "$dir" $((SECONDS - started)) >&2
    done &
    ticker=$!
    cmake --build "$dir" "${targets[@]}" || status=$?
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    return $status
}

# Runs a built program as the installed commands run theirs (scripts/launch).
chat_launch() {
    exec "$chat_root/scripts/launch" "$1"
}
