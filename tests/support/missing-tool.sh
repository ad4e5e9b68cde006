#!/bin/sh
# Stands in for a test whose tool is not installed: skipped (exit 77), or failed where CI is set,
# so that a broken install cannot pass as a clean run.
echo "$1 is not installed (scripts/install-deps installs it); the $2 test cannot run" >&2
case "${CI:-}" in "" | 0 | false) exit 77 ;; esac
exit 1
