# Debian packages the build, the tests and the lab need. Sourced by scripts/*.
BUILD_PACKAGES=(cmake g++ make pkg-config libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
                libnice-dev libglib2.0-dev libgtest-dev dpkg-dev ccache)
RUN_PACKAGES=(openvpn ca-certificates openssl)
# The fuzz targets: clang with libFuzzer and the sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
LAB_PACKAGES=(python3 python3-pytest python3-pytest-xdist python3-pexpect python3-cryptography
              python3-aioice iputils-ping dnsmasq-base iproute2 procps strace coturn iptables lintian
              man-db bash-completion zsh fish systemd systemd-container mmdebstrap)
# The benchmark's throughput through the tunnel.
BENCH_PACKAGES=(iperf3)

# The build the tests run on, with AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/test, scripts/unit). Its own directory, so that a hand build in
# build/ never inherits the sanitizer setting from the cache.
TEST_BUILD_DIR=build-test
configure_test_build() {
    cmake -S . -B "$TEST_BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DVORLAN_SANITIZE=ON >/dev/null
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Installs whichever of the given packages are missing (apt-get update first).
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
