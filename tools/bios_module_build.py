#!/usr/bin/env python3
"""Compiles a console BIOS image into a BIOS module for the runtime.

The runtime starts this script (from its overlay toolchain folder) when a
player selects a BIOS image of a known model that no backend was built for
yet. It recompiles the image with the toolchain's recompiler, using the layout
and seeds of the project's own BIOS, compiles the result with tcc or gcc into
an ELF shared object with the four module exports, checks it and publishes it
at --out (through a temporary name, so a failed build leaves nothing there).

Progress lines start with "dump:", "emit:", "compile:" and "self-check:"; the
last one is "PSX_BIOS_MODULE_PUBLISHED <path>". Exit status 0 on success.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys

IMAGE_SIZE = 0x80000
ABI = 0x20002
CODEGEN_HASH = 0x0BEA7895
EXPORTS = ("psx_bios_module_abi", "psx_bios_module_codegen_hash", "psx_bios_module_init", "psx_bios_module_backend")

WRAPPER = """/* The exports of a BIOS module: the recompiled image's backend. */
#include "psx_runtime.h"

extern const BiosModule* const bm_bios_modules[];

uint32_t psx_bios_module_abi(void) { return 0x%08Xu; }
uint32_t psx_bios_module_codegen_hash(void) { return 0x%08Xu; }

int psx_bios_module_init(void* overlay_host, const BiosHostTable* host) {
  (void)overlay_host;
  return host && host->size == sizeof(BiosHostTable);
}

const BiosModule* psx_bios_module_backend(void) { return bm_bios_modules[0]; }
"""

def say(line):
    print(line, flush=True)


def fail(message):
    print("bios_module_build: " + message, file=sys.stderr, flush=True)
    sys.exit(1)


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.stdout:
        sys.stdout.write(done.stdout)
        sys.stdout.flush()
    if done.returncode != 0:
        fail("%s exited %d" % (os.path.basename(argv[0]), done.returncode))


def module_seeds(stock, out, stem):
    """The stock BIOS's seeds, naming the module by its console model and
    marking it as loaded rather than bundled."""
    lines = []
    with open(stock, encoding="utf-8") as f:
        for line in f:
            key = line.split("=", 1)[0].strip()
            if key == "image_id":
                line = 'image_id = "%s"\n' % stem
            elif key == "bundled":
                line = "bundled = false\n"
            lines.append(line)
    with open(out, "w", encoding="utf-8") as f:
        f.writelines(lines)


def read_layout(path):
    copies = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line:
                copies.append(line)
    if not copies:
        fail("the toolchain's BIOS layout is empty: " + path)
    return copies


def make_work_folder(out_dir, stem):
    """A new ".build-<stem>-<pid>-<n>" in out_dir: with this process's id in its
    name, a later start of the runtime removes it when a killed build left it."""
    n = 0
    while True:
        n += 1
        path = os.path.join(out_dir, ".build-%s-%d-%d" % (stem, os.getpid(), n))
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:
            continue


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dump", required=True)
    ap.add_argument("--toolchain", required=True)
    ap.add_argument("--stem", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--flavor", default="2")
    ap.add_argument("--arch-abi", default="linux-x64")
    ap.add_argument("--compiler", choices=("tcc", "gcc"), default="tcc")
    ap.add_argument("--tcc")
    ap.add_argument("--gcc")
    a = ap.parse_args()

    if a.arch_abi != "linux-x64":
        fail("this toolchain builds linux-x64 modules, not " + a.arch_abi)
    if not a.stem.isalnum():
        fail("the stem must be letters and digits: " + a.stem)
    say("dump: reading " + a.dump)
    try:
        with open(a.dump, "rb") as f:
            image = f.read(IMAGE_SIZE + 1)
    except OSError as e:
        fail("cannot read the BIOS image: %s" % e)
    if len(image) != IMAGE_SIZE:
        fail("a BIOS image is %d bytes, this one is %d" % (IMAGE_SIZE, len(image)))

    tc = a.toolchain
    recomp = os.path.join(tc, "quillrune-bios")
    seeds = os.path.join(tc, "bios", "seeds.toml")
    layout = read_layout(os.path.join(tc, "bios", "layout.txt"))
    include = os.path.join(tc, "include")
    out_dir = os.path.dirname(os.path.abspath(a.out))
    os.makedirs(out_dir, exist_ok=True)
    work = make_work_folder(out_dir, a.stem)
    try:
        say("emit: recompiling the image")
        work_seeds = os.path.join(work, "seeds.toml")
        module_seeds(seeds, work_seeds, a.stem)
        argv = [recomp, "--bios", a.dump, "--seeds", work_seeds]
        for copy in layout:
            argv += ["--copy", copy]
        argv += ["--out-dir", work, "--stem", "bm", "--prefix", "bm_", "--split", "10"]
        run(argv)
        with open(os.path.join(work, "bm_module.c"), "w", encoding="ascii") as f:
            f.write(WRAPPER % (ABI, CODEGEN_HASH))
        sources = sorted(os.path.join(work, n) for n in os.listdir(work) if n.endswith(".c"))
        tmp_out = os.path.join(work, "module.so")
        say("compile: %d files with %s" % (len(sources), a.compiler))
        if a.compiler == "tcc":
            cc = a.tcc or shutil.which("tcc")
            if not cc:
                fail("no tcc")
            run([cc, "-shared", "-fPIC", "-I", include, "-I", work, "-o", tmp_out] + sources)
        else:
            cc = a.gcc or shutil.which("gcc") or shutil.which("cc") or shutil.which("clang")
            if not cc:
                fail("no C compiler")
            # The long step: one compiler per file, as many at once as there
            # are processors, then one link.
            objects = [src[:-2] + ".o" for src in sources]
            jobs = [[cc, "-c", "-fPIC", "-O1", "-g0", "-w", "-I", include, "-I", work, "-o", obj, src]
                    for src, obj in zip(sources, objects)]
            with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
                for done in pool.map(lambda argv: subprocess.run(argv, stdout=subprocess.PIPE,
                                                                 stderr=subprocess.STDOUT, text=True), jobs):
                    if done.stdout:
                        sys.stdout.write(done.stdout)
                    if done.returncode != 0:
                        fail("%s exited %d" % (os.path.basename(cc), done.returncode))
            run([cc, "-shared", "-o", tmp_out] + objects)
        say("self-check: the module's exports")
        with open(tmp_out, "rb") as f:
            blob = f.read()
        if not blob.startswith(b"\x7fELF"):
            fail("the compiler wrote no shared object")
        for name in EXPORTS:
            if name.encode("ascii") + b"\0" not in blob:
                fail("the module lacks " + name)
        os.replace(tmp_out, a.out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    say("PSX_BIOS_MODULE_PUBLISHED " + a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
