# Shared by the bench/run-* scripts; sourced, not run.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_dir=${BENCH_BUILD_DIR:-$bench_root/build-bench}
case $bench_dir in
/*) ;;
*) bench_dir=$bench_root/$bench_dir ;;
esac

bench_say() { printf '== %s\n' "$*" >&2; }

# Installs whichever of the packages is missing.
bench_install() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    bench_say "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# bench_build TARGET...: configures the benchmark build once, optimised, then
# builds the targets.
bench_build() {
    if [ ! -f "$bench_dir/CMakeCache.txt" ]; then
        cmake -S "$bench_root" -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    cmake --build "$bench_dir" --target "$@"
}

bench_machine() {
    echo "cores: $(nproc)"
    echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "kernel: $(uname -sr)"
    echo "memory: $(free -m | awk '/^Mem:/ {print $2 " MiB"}')"
    echo "compiler: $(g++ --version | head -n1)"
    echo "ncat: $(ncat --version 2>&1 | head -n1)"
    echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
}
