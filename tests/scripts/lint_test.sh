#!/usr/bin/env bash
# Static checks of every shell script of the project (shellcheck, all severities).
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cd "$REPO" || exit 1
for f in .ci/run scripts/*.sh scripts/lib/*.sh tests/scripts/*.sh; do
  if out="$(shellcheck -x "$f" 2>&1)"; then
    ok "shellcheck $f"
  else
    not_ok "shellcheck $f" "$out"
  fi
done
