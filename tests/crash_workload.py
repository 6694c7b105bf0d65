#!/usr/bin/env python3
"""A file workload for crash and service-fault trials of a writable mount,
and the checker of what it leaves behind.

  crash_workload.py run ROOT LOG --seed S [--ops N] [--until FILE]
                    [--verify-every K --export CMD]
  crash_workload.py check LOG EXPORT [--mirror MNT] [--final]

`run` (N operations, and on until FILE exists) writes, rewrites, truncates, renames and removes files in d0..d2 under
ROOT (the mount), some of them with fsync, and appends to LOG (outside the
mount) a line before every change it asks for and after every fsync that
returned. Each file has an identity that follows it through renames; every
content it may hold is logged (as a SHA-256) before the call that makes it,
so a change cut short by a crash is still a known version. When the mount
dies (ENOTCONN and the like) the run stops and exits 0. With --verify-every
K, every K-th fsync that returned 0 is checked against the service at once:
CMD (a shell command that exports the repository into the folder given as
its last word) runs, and the file must be there with exactly the bytes of
that fsync.

`check` compares an export with LOG and prints one JSON line of counts:
  * every regular file in d0..d2 holds a version written by the workload for
    an identity that had that path at some time (an empty file just created
    is one of them): nothing torn, mixed or unknown;
  * every fsync that returned 0 is honoured: the identity, unless the
    workload removed or replaced it later, is at one of the paths it had
    since that fsync, at that version or a later one;
  * with --final (the run ended normally), the export equals the workload's
    final state exactly;
  * with --mirror, the tree under MNT (the remounted mirror) equals the
    export, names and bytes.
It exits 1 when any of these fails, naming each failure.

Log lines (fields separated by one space; paths hold no spaces):
  V id path sha     identity id at path may now hold content sha
  F id path sha     an fsync of id at path returned 0 with content sha
  X id path errno   an fsync failed
  R id from to      a rename of id from one path to another is asked
  RX id from to e   that rename failed with errno e: nothing moved
  D id path         a removal of id is asked
  G id              the call before (R or D) returned
  STARTED           the files found at the start are read (they are in the
                    mirror from now on)
  END               the run finished every operation
  PHASE name        (written by the trial) a fault of the service begins
"""

import argparse
import errno
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

DIRS = ["d0", "d1", "d2"]
NAMES = 5  # names per directory
MAX_WRITE = 48 * 1024  # one FUSE write request at most
MAX_SIZE = 160 * 1024
DEAD_MOUNT = {errno.ENOTCONN, errno.ECONNABORTED, errno.ENODEV}


def sha(data):
    return hashlib.sha256(data).hexdigest()


class MountGone(Exception):
    pass


class Workload:
    def __init__(self, root, log, seed, verify_every, export_cmd, until):
        self.root = root
        self.rnd = random.Random(seed)
        self.log = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.files = {}  # path -> (id, bytearray)
        self.next_id = 0
        self.verify_every = verify_every
        self.export_cmd = export_cmd
        self.fsyncs_ok = 0
        self.fsyncs_failed = 0
        self.renames_failed = 0
        self.until = until
        self.verified = 0

    def note(self, *fields):
        os.write(self.log, (" ".join(str(f) for f in fields) + "\n").encode())

    def call(self, fn, *args):
        try:
            return fn(*args)
        except OSError as e:
            if e.errno in DEAD_MOUNT:
                raise MountGone() from e
            raise

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def full(self, rel):
        return os.path.join(self.root, rel)

    def adopt_existing(self):
        for d in DIRS:
            os.makedirs(self.full(d), exist_ok=True)
            for name in sorted(os.listdir(self.full(d))):
                rel = f"{d}/{name}"
                with open(self.full(rel), "rb") as f:
                    data = bytearray(f.read())
                fid = self.new_id()
                self.files[rel] = (fid, data)
                self.note("V", fid, rel, sha(data))

    def pick_name(self):
        return f"{self.rnd.choice(DIRS)}/f{self.rnd.randrange(NAMES)}"

    def write_session(self):
        rel = self.pick_name()
        truncate = self.rnd.random() < 0.3
        if rel in self.files:
            fid, data = self.files[rel]
            if truncate:
                data = bytearray()
        else:
            fid, data = self.new_id(), bytearray()
        self.note("V", fid, rel, sha(data))
        flags = os.O_RDWR | os.O_CREAT | (os.O_TRUNC if truncate else 0)
        fd = self.call(os.open, self.full(rel), flags, 0o644)
        self.files[rel] = (fid, data)
        try:
            for _ in range(self.rnd.randint(1, 4)):
                r = self.rnd.random()
                if r < 0.1 and data:
                    size = self.rnd.randrange(len(data) + 1)
                    del data[size:]
                    self.note("V", fid, rel, sha(data))
                    self.call(os.ftruncate, fd, size)
                    continue
                if r < 0.2 and rel in self.files:
                    # A move while the file is open for writing.
                    to = self.pick_name()
                    if to != rel:
                        rel = self.rename(rel, to)
                n = self.rnd.randint(1, MAX_WRITE)
                off = self.rnd.choice([len(data), self.rnd.randrange(max(1, MAX_SIZE - n))])
                chunk = self.rnd.randbytes(n)
                if off > len(data):
                    data.extend(bytes(off - len(data)))
                data[off : off + n] = chunk
                self.note("V", fid, rel, sha(data))
                self.call(os.pwrite, fd, chunk, off)
            if self.rnd.random() < 0.5:
                self.fsync(fd, fid, rel, data)
        finally:
            try:
                os.close(fd)
            except OSError as e:
                if e.errno in DEAD_MOUNT:
                    raise MountGone() from e

    def fsync(self, fd, fid, rel, data):
        try:
            self.call(os.fsync, fd)
        except OSError as e:
            self.note("X", fid, rel, e.errno)
            self.fsyncs_failed += 1
            return
        h = sha(data)
        self.note("F", fid, rel, h)
        self.fsyncs_ok += 1
        if self.verify_every and self.fsyncs_ok % self.verify_every == 0:
            self.verify(rel, h)

    def verify(self, rel, want):
        out = tempfile.mkdtemp(prefix="verify-")
        try:
            shutil.rmtree(out)
            subprocess.run(f"{self.export_cmd} '{out}'", shell=True, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                with open(os.path.join(out, rel), "rb") as f:
                    got = sha(f.read())
            except FileNotFoundError:
                got = "missing"
            if got != want:
                self.note("BAD-FSYNC", rel, want, got)
                print(f"fsync of {rel} returned 0 but the service has {got}", file=sys.stderr)
            self.verified += 1
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def rename(self, rel, to):
        fid, data = self.files[rel]
        self.note("R", fid, rel, to)
        try:
            self.call(os.rename, self.full(rel), self.full(to))
        except MountGone:
            raise
        except OSError as e:
            # A move asks the service at once; when it fails, nothing moved.
            self.note("RX", fid, rel, to, e.errno)
            self.renames_failed += 1
            return rel
        self.note("G", fid)
        self.files.pop(to, None)
        self.files[to] = self.files.pop(rel)
        return to

    def step(self):
        r = self.rnd.random()
        if r < 0.65 or not self.files:
            self.write_session()
        elif r < 0.85:
            rel = self.rnd.choice(sorted(self.files))
            to = self.pick_name()
            if to != rel:
                self.rename(rel, to)
        else:
            rel = self.rnd.choice(sorted(self.files))
            fid, _ = self.files[rel]
            self.note("D", fid, rel)
            self.call(os.unlink, self.full(rel))
            self.note("G", fid)
            del self.files[rel]

    def run(self, ops):
        try:
            self.adopt_existing()
            self.note("STARTED")
            done = 0
            while done < ops or (self.until and not os.path.exists(self.until)):
                self.step()
                done += 1
            self.note("END")
        except MountGone:
            self.note("GONE")
        print(json.dumps({"fsyncs": self.fsyncs_ok, "verified": self.verified,
                          "fsyncs_failed": self.fsyncs_failed,
                          "renames_failed": self.renames_failed}))


def parse_log(path):
    """Per identity: versions (list of sha), paths ever held, fsync records,
    whether it was removed or replaced; the final state when the run ended."""
    ids = {}
    at = {}  # path -> id, as the workload believes
    fsyncs = []  # (id, path, sha, index into versions, position in log)
    ended = False
    bad = []
    phase = "no fault"

    def ident(fid):
        return ids.setdefault(fid, {"versions": [], "paths": [], "gone_at": None})

    lines = open(path).read().splitlines()
    for pos, line in enumerate(lines):
        f = line.split(" ")
        kind = f[0]
        if kind == "V":
            fid, rel, h = int(f[1]), f[2], f[3]
            i = ident(fid)
            i["versions"].append(h)
            if rel not in i["paths"]:
                i["paths"].append(rel)
            if at.get(rel, fid) != fid:
                replaced = ids[at[rel]]
                replaced["gone_at"] = replaced["gone_at"] or pos
            at[rel] = fid
        elif kind == "F":
            fid, rel, h = int(f[1]), f[2], f[3]
            i = ident(fid)
            fsyncs.append((fid, rel, h, len(i["versions"]) - 1, pos))
        elif kind == "R":
            fid, frm, to = int(f[1]), f[2], f[3]
            i = ident(fid)
            if to not in i["paths"]:
                i["paths"].append(to)
            prev = at.get(to)
            undo = (fid, frm, to, prev, ids[prev]["gone_at"] if prev else None)
            if to in at and at[to] != fid:
                replaced = ids[at[to]]
                replaced["gone_at"] = replaced["gone_at"] or pos
            at.pop(frm, None)
            at[to] = fid
            i.setdefault("moves", []).append((pos, to))
        elif kind == "RX":
            fid, frm, to, prev, prev_gone = undo
            at[frm] = fid
            if prev:
                at[to] = prev
                ids[prev]["gone_at"] = prev_gone
            else:
                at.pop(to, None)
            ids[fid]["moves"].pop()
        elif kind == "D":
            fid, rel = int(f[1]), f[2]
            i = ident(fid)
            i["gone_at"] = i["gone_at"] or pos
            at.pop(rel, None)
        elif kind == "END":
            ended = True
        elif kind == "BAD-FSYNC":
            rel, want, got = f[1], f[2], f[3]
            known = ids[at[rel]]["versions"] if rel in at else []
            which = (f"its version {known.index(got) + 1} of {len(known)}" if got in known
                     else got[:12])
            bad.append(f"fsync of {rel} (file {at.get(rel)}, version {len(known)}) returned 0 "
                       f"but the service had {which} (log line {pos + 1}, after {phase})")
        elif kind == "PHASE":
            phase = f[1]
    return ids, at, fsyncs, ended, bad


def tree(root):
    """path -> sha of every regular file under root/d*, plus the set of other
    entries (directories, anything else)."""
    files, others = {}, set()
    for d in DIRS:
        base = os.path.join(root, d)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            for n in dirnames:
                others.add(os.path.relpath(os.path.join(dirpath, n), root))
            for n in filenames:
                p = os.path.join(dirpath, n)
                rel = os.path.relpath(p, root)
                if os.path.islink(p) or not os.path.isfile(p):
                    others.add(rel)
                else:
                    with open(p, "rb") as f:
                        files[rel] = sha(f.read())
    return files, others


def check(log, export, mirror, final):
    ids, at, fsyncs, ended, failures = parse_log(log)
    got, others = tree(export)
    failures += [f"unexpected entry {o}" for o in sorted(others) if o not in DIRS]
    failures += [f"unexpected entry {n}" for n in sorted(os.listdir(export))
                 if n not in DIRS and n != "ro"]

    # No bytes the workload never wrote.
    by_path = {}
    for i in ids.values():
        for rel in i["paths"]:
            by_path.setdefault(rel, set()).update(i["versions"])
    for rel, h in sorted(got.items()):
        if h not in by_path.get(rel, set()):
            failures.append(f"{rel} holds bytes the workload never wrote there ({h[:12]})")

    # Every fsync that returned.
    checked = 0
    for fid, rel, h, index, pos in fsyncs:
        i = ids[fid]
        if i["gone_at"] is not None and i["gone_at"] > pos:
            continue
        paths = [rel] + [to for mpos, to in i.get("moves", []) if mpos > pos]
        ok = set(i["versions"][index:])
        checked += 1
        if not any(got.get(p) in ok for p in paths):
            seen = {p: got.get(p, "missing")[:12] for p in paths}
            failures.append(f"fsync of {rel} (file {fid}) returned with {h[:12]} "
                            f"but the service has {seen}")

    # The run's final state, when it ran to the end.
    if final:
        if not ended:
            failures.append("the workload did not finish")
        want = {rel: ids[fid]["versions"][-1] for rel, fid in at.items()}
        for rel in sorted(set(want) | set(got)):
            if want.get(rel) != got.get(rel):
                failures.append(f"final state of {rel}: want {str(want.get(rel))[:12]}, "
                                f"service has {str(got.get(rel))[:12]}")

    # The mirror after the drain.
    if mirror:
        seen, seen_others = tree(mirror)
        for rel in sorted(set(seen) | set(got)):
            if seen.get(rel) != got.get(rel):
                failures.append(f"mirror and service differ at {rel}: "
                                f"{str(seen.get(rel))[:12]} vs {str(got.get(rel))[:12]}")
        if seen_others != others:
            failures.append(f"mirror and service differ in entries: {sorted(seen_others ^ others)}")

    print(json.dumps({"files": len(got), "fsyncs": checked, "failures": failures}))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("root")
    r.add_argument("log")
    r.add_argument("--seed", type=int, required=True)
    r.add_argument("--ops", type=int, default=60)
    r.add_argument("--verify-every", type=int, default=0)
    r.add_argument("--export", default="")
    r.add_argument("--until", default="")
    c = sub.add_parser("check")
    c.add_argument("log")
    c.add_argument("export")
    c.add_argument("--mirror", default="")
    c.add_argument("--final", action="store_true")
    a = ap.parse_args()
    if a.cmd == "run":
        Workload(a.root, a.log, a.seed, a.verify_every, a.export, a.until).run(a.ops)
        return 0
    return check(a.log, a.export, a.mirror, a.final)


if __name__ == "__main__":
    sys.exit(main())
