#!/usr/bin/env python3
"""Prints the EXE and the seeds file a game.toml names, as absolute paths
("exe=...", "seeds=..."), for the configure step of a game build: it sizes the
generated code's files from the EXE and reruns when either file changes.
Relative paths resolve against the file's project root as the program's own
loader finds it (config/game_config.cpp, cfg_project_root); the build itself
reads the file with that loader."""
import os
import stat
import sys
import tomllib


def project_root(config_path):
    start = os.path.dirname(os.path.abspath(config_path))
    if os.path.lexists(os.path.join(start, "licenses", "quillrune-LICENSE")):
        return start
    d = start
    for _ in range(8):
        if any(os.path.lexists(os.path.join(d, m)) for m in (".gitignore", ".git", "CMakeLists.txt")):
            return d
        parent = os.path.dirname(d)
        if parent == d:
            break
        d = parent
    return start


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: game_toml_paths.py GAME.toml")
    path = sys.argv[1]
    try:
        # Opened without waiting (a FIFO would block the configure step) and
        # read only when it is a regular file, as the program's own loader does.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            sys.exit(f"{path}: not a regular file")
        with os.fdopen(fd, "rb") as f:
            doc = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        sys.exit(f"{path}: {e}")
    except RecursionError:
        # The program's own loader refuses such a file too (at more than 64 levels).
        sys.exit(f"{path}: arrays or inline tables nest too deeply to read")
    root = project_root(path)
    game = doc.get("game", {})
    exe = game.get("exe", game.get("rom"))
    if not isinstance(exe, str):
        sys.exit(f"{path}: [game] missing 'exe' or 'rom' field")
    print("exe=" + os.path.join(root, exe))
    seeds = doc.get("recompiler", {}).get("seeds")
    if isinstance(seeds, str):
        print("seeds=" + os.path.join(root, seeds))


main()
