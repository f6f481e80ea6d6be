#!/usr/bin/env python3
"""The project's sources as a build's compilation database lists them.

  compile_db.py BUILD_DIR list   the shipped files, one a line
  compile_db.py BUILD_DIR tidy   clang-tidy over them

Each file is analysed once, with the first command the database gives it
(a file built into two targets is listed twice), by one clang-tidy a core.
A file whose preprocessed text, command, clang-tidy and configuration are
those of a clean run before is not analysed again. The clean runs are kept,
with the project's own paths left out, under $XDG_CACHE_HOME/lineio-clang-tidy
(~/.cache by default), so another clone of the project finds them too.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
# Test code, benchmarks and the Python binding are left to the compilers'
# warnings; the tests get cppcheck's own pass.
NOT_SHIPPED = ("tests/", "bench/", "bindings/")


def entries(build):
    database = json.loads((build / "compile_commands.json").read_text())
    seen = {}
    for entry in database:
        path = Path(entry["directory"], entry["file"]).resolve()
        try:
            relative = path.relative_to(SOURCE).as_posix()
        except ValueError:
            continue  # generated in the build directory
        if relative.startswith("build/") or relative in seen:
            continue
        seen[relative] = entry
    return seen


def shipped(build):
    return {f: e for f, e in entries(build).items() if not f.startswith(NOT_SHIPPED)}


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocessed(entry):
    """The text clang sees for this command, or None where it cannot say."""
    args = arguments(entry)
    compiler = "clang" if entry["file"].endswith(".c") else "clang++"
    kept, skip = [compiler], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-c", "-MD", "-MMD") and arg != entry["file"]:
            kept.append(arg)
    # Comments and macro definitions kept: clang-tidy reads both (NOLINT,
    # argument comments, macro bodies).
    result = subprocess.run(kept + ["-E", "-C", "-dD", entry["file"]], cwd=entry["directory"],
                            capture_output=True, check=False)
    return result.stdout if result.returncode == 0 else None


def fingerprint(entry, tool):
    text = preprocessed(entry)
    if text is None:
        return None
    here = str(SOURCE).encode()
    digest = hashlib.sha256(tool)
    digest.update("\0".join(arguments(entry)).encode().replace(here, b"@SOURCE@"))
    digest.update(text.replace(here, b"@SOURCE@"))
    return digest.hexdigest()


def clean_runs():
    """Where clean runs are kept; None where there is no such place."""
    cache = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(cache):  # a relative one is to be ignored
        cache = Path.home() / ".cache"
    directory = Path(cache) / "lineio-clang-tidy"
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print(f"clang-tidy: analysing every file, keeping no clean runs: {error}")
        return None
    return directory


def tool_identity():
    digest = hashlib.sha256()
    digest.update(subprocess.run(["clang-tidy", "--version"], capture_output=True,
                                 check=True).stdout)
    for config in sorted(SOURCE.rglob(".clang-tidy")):
        if "build" not in config.relative_to(SOURCE).parts:
            digest.update(config.read_bytes())
    return digest.digest()


def tidy(build):
    chosen = shipped(build)
    clean = clean_runs()
    tool = tool_identity()
    # A database of one command a file, so clang-tidy analyses each once.
    single = build / "clang-tidy-db"
    single.mkdir(exist_ok=True)
    (single / "compile_commands.json").write_text(json.dumps(list(chosen.values())))

    def check(item):
        relative, entry = item
        key = fingerprint(entry, tool) if clean else None
        if key and (clean / key).exists():
            return relative, True, ""
        result = subprocess.run(["clang-tidy", "-p", str(single), "--quiet", entry["file"]],
                                capture_output=True, text=True, check=False)
        if result.returncode == 0 and key:
            try:
                (clean / key).touch()
            except OSError:
                pass  # not kept: analysed again next time
        return relative, result.returncode == 0, result.stdout + result.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = list(pool.map(check, sorted(chosen.items())))
    failed = [r for r in results if not r[1]]
    for relative, _, output in failed:
        print(f"--- {relative}\n{output}", end="" if output.endswith("\n") else "\n")
    print(f"clang-tidy: {len(results)} files, {len(failed)} with findings")
    return 1 if failed else 0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    if sys.argv[2:] == ["list"]:
        print("\n".join(sorted(shipped(build))))
        return 0
    if sys.argv[2:] == ["tidy"]:
        return tidy(build)
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
