# Shared by the bench/run-* scripts; sourced, not run. The package install
# and the configure-once build are scripts/common.sh's.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$bench_root/scripts/common.sh"
bench_dir=${BENCH_BUILD_DIR:-$bench_root/build-bench}
case $bench_dir in
/*) ;;
*) bench_dir=$bench_root/$bench_dir ;;
esac

bench_say() { chat_say "$@"; }

# Installs whichever of the packages is missing.
bench_install() {
    local chat_packages=("$@")
    chat_install_packages
}

# bench_build TARGET...: configures the benchmark build once, optimised, then
# builds the targets.
bench_build() {
    chat_build "$bench_dir" -- "$@"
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
