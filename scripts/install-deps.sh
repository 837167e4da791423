#!/usr/bin/env bash
# Installs the Debian packages the project needs, in two sets:
#
#   scripts/install-deps.sh run    what building and running the service needs (scripts/run.sh)
#   scripts/install-deps.sh [test] that plus the tools of the tests, fuzzing, benchmarks and
#                                  fault runs (scripts/test.sh and the scripts that use them)
#
# Safe to run again: on a ready machine it only asks dpkg. To add a package,
# add its name to one of the two lists below.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

run_packages=(
  # compiler, make and CMake
  build-essential g++ cmake
  # libraries the service links (libssl-dev: libcrypto's SHA-256 and random bytes for the API keys)
  libboost1.81-dev libpq-dev libfmt-dev libicu-dev libssl-dev
  # Prometheus metrics: the C++ client's core library (registry, metric types, text format)
  prometheus-cpp-dev
  # the database (scripts/run-db.sh); the vector extension is built with make and gcc from the
  # server headers, which scripts/install-vector.sh unpacks without installing their package
  postgresql-15 postgresql-client-15
  # useradd and runuser, for the clusters' unprivileged system user
  passwd util-linux
)

test_packages=(
  # tests and micro-benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # server headers as a package (it also brings clang 14 and LLVM, for JIT bitcode)
  postgresql-server-dev-15
  # load tests, fault runs and manual checks; the scripts' static checks
  wrk curl git shellcheck
  # clang 14 with its runtime (libFuzzer), formatting and static checks
  clang clang-14 libclang-rt-14-dev clang-format clang-tidy
  # clang 16 builds the fuzz targets: clang 14 cannot compile libstdc++'s std::expected
  clang-16 libclang-rt-16-dev
  # the real components users put around the service, for tests of deployments; openssl makes the
  # TLS proxy test's throwaway certificate
  haproxy pgbouncer openssl
  # a real Prometheus for the metrics' end-to-end test, and promtool for the exposition and the
  # alert rules
  prometheus
  # the fresh-machine check's minimal Debian root
  debootstrap
)

case "${1:-test}" in
  run) apt_install_missing "${run_packages[@]}" ;;
  test) apt_install_missing "${run_packages[@]}" "${test_packages[@]}" ;;
  *) die "unknown set '$1' (run, test)" ;;
esac

# Prefer the distribution's vector extension wherever it has one.
if ! pkg_installed postgresql-15-pgvector && [[ -n "$(apt_candidate postgresql-15-pgvector)" ]]; then
  apt_install_missing postgresql-15-pgvector
fi
