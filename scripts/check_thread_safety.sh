#!/usr/bin/env bash
# Checks clang's thread-safety annotations (base/thread_annotations.h) over every source file
# under src/: each is compiled by clang++ with -fsyntax-only -Wthread-safety, with the flags the
# build gives it (from the build's compile_commands.json), and any such warning fails the check.
# Nothing is built. Where the build has run, only the files whose headers take in the annotated
# lock types (base/mutex.h, per ninja's header dependencies) are checked: the others hold no
# annotation to check.
#
#   scripts/check_thread_safety.sh [build directory (default build)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${BUILD_DIR:-build}}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "no compile_commands.json in $build_dir: configure the build first (scripts/setup.sh)" >&2
  exit 2
fi
command -v clang++ > /dev/null || { echo "clang++ is missing (Debian package clang)" >&2; exit 2; }

# The check must catch a plain fault, or it would pass whatever the sources do.
if printf '%s\n' '#include "base/mutex.h"' \
     'struct Probe { murelin::Mutex m; int x GUARDED_BY(m) = 0; int read() { return x; } };' |
   clang++ -std=c++20 -I "$root/src" -x c++ -fsyntax-only -Wthread-safety -Werror=thread-safety - 2> /dev/null; then
  echo "thread-safety check: clang no longer reports an unguarded read; the check is broken" >&2
  exit 1
fi

exec python3 - "$build_dir" "$root/src/" << 'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

build_dir, sources = sys.argv[1], sys.argv[2]

def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])

def annotated_objects():
    """Objects whose recorded header dependencies include base/mutex.h; None when unknown."""
    run = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout.strip():
        return None
    found, current = set(), None
    for line in run.stdout.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
        elif current and line.strip().endswith("base/mutex.h"):
            found.add(current)
    return found

def clang_args(entry):
    kept, rest = [], iter(arguments(entry)[1:])
    for arg in rest:
        if arg == "-o":
            next(rest, None)
        elif arg == "-c" or arg == entry["file"] or arg == "-Wno-maybe-uninitialized":
            continue
        else:
            kept.append(arg)
    return ["clang++"] + kept + ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety",
                                 "-Wno-unknown-warning-option", entry["file"]]

def check(entry):
    run = subprocess.run(clang_args(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], run.returncode, run.stderr

def output(entry):
    args = arguments(entry)
    return args[args.index("-o") + 1] if "-o" in args else None

entries = [e for e in json.load(open(os.path.join(build_dir, "compile_commands.json")))
           if e["file"].startswith(sources)]
wanted = annotated_objects()
if wanted is not None:
    entries = [e for e in entries if output(e) in wanted]
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for name, code, errors in pool.map(check, entries):
        if code != 0:
            failed += 1
            sys.stdout.write(errors)
if failed:
    print(f"thread-safety check: {failed} of {len(entries)} files failed")
    sys.exit(1)
print(f"thread-safety check: {len(entries)} files, no warnings")
PY
