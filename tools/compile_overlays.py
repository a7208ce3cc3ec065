#!/usr/bin/env python3
"""Compiles captured overlay code into native shards for the runtime.

The runtime's live autocompile starts this script from its overlay toolchain
folder while the game runs. It reads the latest capture file (a JSON array of
capture records), recompiles each record's bytes from its dispatch entries
with the toolchain's recompiler in shard mode, compiles the C with tcc or gcc
into an ELF shared object and publishes it, with its ".ranges" manifest, in
the shard folder the runtime named (PSX_OVERLAY_SHARD_DIR): the manifest first,
then the shared object, each through a temporary name in that folder.

Protocol lines on standard output: "PSX_SHARD_PUBLISHED <path>" for each shard
published, and last "PSX_SHARD_RESULT ok=N failed=N skipped=N". Exit status 0
when no shard failed.

A compile goes on when the run that started it ends (its output is then
read by nobody): a compile of minutes is the next run's. When it ends without
a failure it records the capture it finished in PSX_OVERLAY_COMPILE_STAMP
("capture <PSX_OVERLAY_CAPTURE_DIGEST>"), so that no later run compiles the
same capture again. Its work folder (qr-ovl-*) is removed when it ends or is
stopped by a signal; one left by a compile that was killed outright is
removed by the next compile.
"""

import argparse
import base64
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

# Records in the first 64 KiB hold the kernel's RAM code, and those below the
# overlay region floor (PSX_OVERLAY_REGION_FLOOR, physical) the game's own
# text: the runtime runs both without shards.
KERNEL_END = 0x10000


def out(text):
    # The run that reads this may have ended: the compile goes on without it.
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.dup2(null, sys.stderr.fileno())
        os.close(null)


def say(line):
    out(line + "\n")


def warn(line):
    try:
        print(line, file=sys.stderr, flush=True)
    except OSError:
        out("")


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.stdout:
        out(done.stdout)
    return done.returncode == 0


def stop_on_signal(sig, _frame):
    # The compiler or recompiler under way goes with the script, also one the
    # signal came in the middle of starting, which subprocess holds no handle
    # on yet: the script leads a process group of its own where the runtime
    # starts it, so the group is asked to stop (the script itself no longer
    # listens). Then the stop unwinds through the work folder's removal.
    if os.getpgrp() == os.getpid():
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        os.killpg(os.getpid(), signal.SIGTERM)
    raise SystemExit(128 + sig)


WORK_PREFIX = "qr-ovl-"


def remove_abandoned_work():
    """Work folders of compiles that were killed outright: their lock is free."""
    base = tempfile.gettempdir()
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        path = os.path.join(base, name)
        if not name.startswith(WORK_PREFIX):
            continue
        try:
            st = os.lstat(path)
        except OSError:
            continue
        # A folder just made may not hold its lock yet.
        if not os.path.isdir(path) or os.path.islink(path) or st.st_uid != os.geteuid() or \
                st.st_mtime > time.time() - 10:
            continue
        try:
            fd = os.open(os.path.join(path, "lock"), os.O_RDWR | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        shutil.rmtree(path, ignore_errors=True)
        os.close(fd)


class WorkFolder:
    """The compile's own temporary folder, locked for as long as it lives."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix=WORK_PREFIX)
        self.fd = os.open(os.path.join(self.path, "lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self.fd)
        return False


def note_compiled():
    stamp = os.environ.get("PSX_OVERLAY_COMPILE_STAMP")
    digest = os.environ.get("PSX_OVERLAY_CAPTURE_DIGEST")
    if not stamp or not digest:
        return
    tmp = "%s.%d.tmp" % (stamp, os.getpid())
    try:
        with open(tmp, "w", encoding="ascii") as f:
            f.write("capture %s\n" % digest)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, stamp)
    except OSError as e:
        warn("compile_overlays: cannot record the finished capture in %s: %s" % (stamp, e))
        try:
            os.unlink(tmp)
        except OSError:
            pass


def publish(src, dst):
    tmp = "%s.%d.tmp" % (dst, os.getpid())
    shutil.copyfile(src, tmp)
    with open(tmp, "rb") as f:
        os.fsync(f.fileno())
    os.replace(tmp, dst)


def compile_record(a, rec, shard_dir, work):
    load = int(rec["load_addr"], 16)
    data = base64.b64decode(rec["bytes_b64"])
    seeds = sorted({int(s, 16) for s in rec.get("seeds", [])})
    if not seeds:
        # Code entered from the interpreter leaves no dispatch entry: the
        # first executed word of each run of executed words is taken as an
        # entry instead.
        executed = sorted({int(s, 16) for s in rec.get("executed_pcs", [])})
        seeds = [pc for i, pc in enumerate(executed) if i == 0 or executed[i - 1] != pc - 4]
    floor = max(KERNEL_END, a.region_floor)
    if (load & 0x1FFFFFFF) < floor or not seeds:
        return "skipped", None
    tag = zlib.crc32(data) & 0xFFFFFFFF
    name = "%08X_%08X" % (load & 0x1FFFFFFF, tag)
    dll = os.path.join(shard_dir, name + ".dll")
    if os.path.exists(dll):
        return "skipped", None
    gen = os.path.join(work, name)
    os.makedirs(gen, exist_ok=True)
    raw = os.path.join(gen, "code.bin")
    with open(raw, "wb") as f:
        f.write(data)
    toml = os.path.join(gen, "seeds.toml")
    with open(toml, "w", encoding="ascii") as f:
        f.write('flavour = "game"\nfunctions = [%s]\n' % ", ".join("0x%08X" % s for s in seeds))
    stem = "s" + name.lower()
    if not run([a.recompiler, "--raw", raw, "--base", "0x%08X" % load, "--seeds", toml, "--shard", "--out-dir", gen,
                "--stem", stem, "--prefix", "ovl_%s_" % name.lower(), "--non-strict"]):
        return "failed", None
    srcs = sorted(os.path.join(gen, f) for f in os.listdir(gen) if f.startswith(stem + "_") and f.endswith(".c"))
    out = os.path.join(gen, name + ".dll")
    if a.compiler == "tcc":
        cc = a.tcc or shutil.which("tcc")
        argv = [cc, "-shared", "-I" + a.runtime_include, "-I" + gen] + srcs + ["-o", out]
    else:
        cc = a.gcc or shutil.which("gcc") or shutil.which("cc")
        argv = [cc, "-O1", "-fPIC", "-shared", "-fvisibility=hidden", "-Wl,-Bsymbolic", "-I" + a.runtime_include,
                "-I" + gen] + srcs + ["-o", out]
    if not cc or not run(argv):
        return "failed", None
    publish(os.path.join(gen, stem + ".ranges"), os.path.join(shard_dir, name + ".ranges"))
    publish(out, dll)
    return "ok", dll


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--captures", required=True)
    ap.add_argument("--game-toml")
    ap.add_argument("--recompiler", required=True)
    ap.add_argument("--runtime-include", required=True)
    ap.add_argument("--project-root")
    ap.add_argument("--out-dir")
    ap.add_argument("--cps", action="store_true")
    ap.add_argument("--compiler", choices=("gcc", "tcc"), default="tcc")
    ap.add_argument("--gcc")
    ap.add_argument("--tcc")
    ap.add_argument("--shard-dir", default=os.environ.get("PSX_OVERLAY_SHARD_DIR"))
    ap.add_argument("--region-floor", type=lambda v: int(v, 0),
                    default=int(os.environ.get("PSX_OVERLAY_REGION_FLOOR", "0"), 0))
    a = ap.parse_args()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop_on_signal)
    remove_abandoned_work()
    if not a.shard_dir:
        warn("compile_overlays: no shard folder (PSX_OVERLAY_SHARD_DIR or --shard-dir)")
        say("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    # The latest capture, then every epoch the history beside it keeps (code
    # that was loaded over is only there).
    try:
        with open(a.captures, encoding="utf-8") as f:
            records = json.load(f)
    except (OSError, ValueError) as e:
        warn("compile_overlays: cannot read %s: %s" % (a.captures, e))
        say("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    history = a.captures + ".d"
    if os.path.isdir(history):
        for leaf in sorted(os.listdir(history)):
            if not leaf.endswith(".json"):
                continue
            try:
                with open(os.path.join(history, leaf), encoding="utf-8") as f:
                    records.extend(json.load(f))
            except (OSError, ValueError) as e:
                warn("compile_overlays: history file %s skipped: %s" % (leaf, e))
    seen = set()
    unique = []
    for rec in records:
        key = (rec.get("load_addr"), rec.get("bytes_b64"))
        if key not in seen:
            seen.add(key)
            unique.append(rec)
    records = unique
    os.makedirs(a.shard_dir, exist_ok=True)
    counts = {"ok": 0, "failed": 0, "skipped": 0}
    with WorkFolder() as work:
        for rec in records:
            try:
                what, path = compile_record(a, rec, a.shard_dir, work)
            except (KeyError, ValueError, OSError) as e:
                warn("compile_overlays: record skipped: %s" % e)
                what, path = "failed", None
            counts[what] += 1
            if path:
                say("PSX_SHARD_PUBLISHED " + path)
    if counts["failed"] == 0:
        note_compiled()
    say("PSX_SHARD_RESULT ok=%d failed=%d skipped=%d" % (counts["ok"], counts["failed"], counts["skipped"]))
    return 0 if counts["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
