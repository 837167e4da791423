#!/usr/bin/env bash
# Installs every Debian package needed to build, test, benchmark and run the
# project. Safe to run again: on a ready machine it only asks dpkg.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

packages=(
  # toolchain and build
  build-essential cmake g++ git
  # libraries
  libboost1.81-dev libpq-dev libfmt-dev libicu-dev
  # tests and micro-benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # database: server, and headers to build the vector extension when no
  # packaged one exists
  postgresql-15 postgresql-client-15 postgresql-server-dev-15
  # load tests and manual checks
  wrk curl
  # clang 14 with its runtime (libFuzzer), formatting and static checks
  clang clang-14 libclang-rt-14-dev clang-format clang-tidy
  # clang 16 builds the fuzz targets: clang 14 cannot compile libstdc++'s std::expected
  clang-16 libclang-rt-16-dev
  # useradd and runuser, for the local cluster's unprivileged user
  passwd util-linux
)

apt_install_missing "${packages[@]}"

# Prefer the distribution's vector extension wherever it has one.
if ! pkg_installed postgresql-15-pgvector && [[ -n "$(apt_candidate postgresql-15-pgvector)" ]]; then
  apt_install_missing postgresql-15-pgvector
fi
