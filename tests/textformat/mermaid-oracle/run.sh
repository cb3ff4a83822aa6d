#!/bin/sh
# Installs the pinned diagram library into the build tree (once per lock
# file) and checks our diagrams with it.
#   run.sh SOURCE_DIR WORK_DIR TF_DRIVER TEXTFORMAT_SOURCE_DIR
src=$1
work=$2
driver=$3
tfsrc=$4

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "FAILED: node and npm are needed for the diagram reader (scripts/install-deps installs them)"
    exit 1
fi
mkdir -p "$work" || exit 1
if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/mermaid" ]; then
    cp "$src/package.json" "$src/package-lock.json" "$work/" || exit 1
    if ! (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error); then
        rm -f "$work/package-lock.json"
        echo "FAILED: npm ci could not install the diagram library pinned by the lock file"
        exit 1
    fi
fi
cp "$src/oracle.mjs" "$work/" || exit 1
exec python3 "$src/check_mermaid.py" "$driver" "$work" "$tfsrc"
