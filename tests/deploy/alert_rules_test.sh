#!/usr/bin/env bash
# The alert rules of deploy/prometheus: promtool accepts them, and they fire on what they are
# about (alert_rules.test.yml). Skipped (77) without promtool (package prometheus).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v promtool >/dev/null; then
  echo "promtool is not installed (package prometheus): skipped"
  exit 77
fi
promtool check rules "$here/../../deploy/prometheus/quillery-alerts.yml"
cd "$here"
promtool test rules alert_rules.test.yml
