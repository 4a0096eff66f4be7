#!/usr/bin/env python3
"""polcopy under Wine: one case per run, each in a fresh temporary folder
with the properties file, source and destination folders it needs.

  test_polcopy.py --wine WINE64 --exe POLCOPY.EXE --prefix DIR --setup
  test_polcopy.py --wine WINE64 --exe POLCOPY.EXE --prefix DIR --case NAME
  test_polcopy.py --wine WINE64 --exe POLCOPY.EXE --prefix DIR --cleanup

--setup makes the Wine prefix the cases share (the first start of Wine
takes seconds), --cleanup ends its wineserver and removes it. Exit codes
are the ones Wine reports: polcopy's -1 is 255, -2 is 254.

Run as root, Wine runs as the user "nobody": root writes through a
read-only file, which a Windows user cannot, so the read-only case needs
an ordinary user.
"""
import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

RUN_AS = "nobody"
COPY_FAILED = 255  # -1
NOTHING_DONE = 254  # -2


def runner():
    """(uid, gid) Wine runs as, or None for the calling user."""
    if os.geteuid() != 0:
        return None
    pw = pwd.getpwnam(RUN_AS)
    return pw.pw_uid, pw.pw_gid


def give(path, ids):
    if ids is None:
        return
    for root, dirs, files in os.walk(path):
        os.lchown(root, *ids)
        for name in dirs + files:
            os.lchown(os.path.join(root, name), *ids)


def program(args):
    """The polcopy Wine runs: the build's, or for another user the copy that
    setup puts in the prefix, since the build tree may be closed to others
    (a clone under /root or in a 0700 temporary folder)."""
    if runner() is None:
        return args.exe
    return os.path.join(args.prefix, os.path.basename(args.exe))


def win(path):
    """The Windows name of a Linux path (Wine's drive Z: is /)."""
    return "Z:" + path.replace("/", "\\")


def run_wine(args, exe, cwd):
    ids = runner()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.dirname(args.prefix),
        "WINEPREFIX": args.prefix,
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
    }

    def drop():
        if ids is not None:
            os.setgroups([])
            os.setgid(ids[1])
            os.setuid(ids[0])

    proc = subprocess.run([args.wine, exe], cwd=cwd, env=env, preexec_fn=drop,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
    # A Windows console program writes CRLF line ends; the system's error
    # texts carry their own.
    return proc.returncode, proc.stdout.decode("latin-1").replace("\r", "")


# ---- cases ------------------------------------------------------------------
# Each case: the files to make (path -> content; a path ending in "/" is a
# folder), which of them are read-only, the properties file (None: none;
# "{src}" and "{dest}" become the Windows names of the folders), the exit
# code, the expected output, and the files expected afterwards.

def header(src, dest):
    return "Src:  %s\nDest: %s\n\n" % (src, dest)


def crlf(*lines):
    return "".join(line + "\r\n" for line in lines)


CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


@case
def crlf_file_copies_every_file(t):
    t.make({"src/a.txt": "alpha", "src/b.txt": "beta", "dest/": ""})
    t.props(crlf("src={src}", "dest={dest}"))
    t.expect(1, header(t.src, t.dest), copies={"a.txt": None, "b.txt": None})
    t.expect_files({"dest/a.txt": "alpha", "dest/b.txt": "beta"})


@case
def lf_only_file_loses_the_last_character_and_finds_no_folder(t):
    t.make({"src/a.txt": "alpha", "dest/": ""})
    t.props("src={src}\ndest={dest}\n")
    t.expect(NOTHING_DONE, header(t.src[:-1], t.dest[:-1]))
    t.expect_files({"dest/": None})


@case
def ignored_lines_and_the_first_of_each_key(t):
    t.make({"src/a.txt": "alpha", "dest/": "", "other/": ""})
    other = win(os.path.join(t.dir, "other"))
    t.props(crlf("# src=" + other, "=" + other, "no equals sign", " src=" + other, "dest =" + other,
                 "\tdest=" + other) + "\n\n\r\n" + crlf("src={src}", "dest={dest}", "src=" + other))
    t.expect(1, header(t.src, t.dest), copies={"a.txt": None})
    t.expect_files({"dest/a.txt": "alpha", "other/": None})


@case
def missing_dest_key_prints_nothing(t):
    t.make({"src/a.txt": "alpha", "dest/": ""})
    t.props(crlf("src={src}", "Dest={dest}"))
    t.expect(NOTHING_DONE, "")
    t.expect_files({"dest/": None})


@case
def missing_properties_file_prints_nothing(t):
    t.make({"src/a.txt": "alpha", "dest/": ""})
    t.props(None)
    t.expect(NOTHING_DONE, "")


@case
def empty_source_folder(t):
    t.make({"src/": "", "dest/": ""})
    t.props(crlf("src={src}", "dest={dest}"))
    t.expect(1, header(t.src, t.dest))


@case
def writable_destination_file_is_replaced(t):
    t.make({"src/a.txt": "new text", "dest/a.txt": "old"})
    t.props(crlf("src={src}", "dest={dest}"))
    t.expect(1, header(t.src, t.dest), copies={"a.txt": None})
    t.expect_files({"dest/a.txt": "new text"})


@case
def read_only_destination_fails_with_the_system_text_and_the_rest_is_copied(t):
    t.make({"src/a.txt": "alpha", "src/b.txt": "beta", "dest/a.txt": "kept"}, read_only=["dest/a.txt"])
    t.props(crlf("src={src}", "dest={dest}"))
    t.expect(COPY_FAILED, header(t.src, t.dest), copies={"a.txt": "Error: Access denied.\n", "b.txt": None})
    t.expect_files({"dest/a.txt": "kept", "dest/b.txt": "beta"})


@case
def sub_folder_is_reported_as_an_error(t):
    t.make({"src/sub/inner.txt": "inner", "src/c.txt": "gamma", "dest/": ""})
    t.props(crlf("src={src}", "dest={dest}"))
    t.expect(COPY_FAILED, header(t.src, t.dest), copies={"sub": "Error: Access denied.\n", "c.txt": None})
    t.expect_files({"dest/c.txt": "gamma", "dest/sub/inner.txt": None, "dest/sub": None})


@case
def over_long_value_is_refused_before_anything_is_copied(t):
    t.make({"src/a.txt": "alpha", "dest/": ""})
    t.props(crlf("dest={dest}", "src={src}" + "\\x" * 130))
    t.expect(NOTHING_DONE, 'Error: jce.properties line 2: value of "src" longer than 255 characters\n')
    t.expect_files({"dest/a.txt": None})


@case
def over_long_key_is_refused(t):
    t.make({"src/a.txt": "alpha", "dest/": ""})
    t.props(crlf("src={src}", "k" * 256 + "=v", "dest={dest}"))
    t.expect(NOTHING_DONE, "Error: jce.properties line 2: key longer than 255 characters\n")
    t.expect_files({"dest/a.txt": None})


@case
def value_of_255_characters_is_taken_whole(t):
    t.make({"src/": ""})
    dest = "C:\\" + "d" * 252
    t.props(crlf("src={src}", "dest=" + dest))
    assert len(dest) == 255
    t.expect(1, header(t.src, dest))


@case
def over_long_built_path_fails_that_entry_only(t):
    long_name = "n" * (259 - len(os.path.join(t.dir, "src")) - 2) + ".txt"
    t.make({"src/" + long_name: "long", "src/b.txt": "beta", "dest/": ""})
    t.props(crlf("src={src}", "dest={dest}"))
    t.expect(COPY_FAILED, header(t.src, t.dest),
             copies={long_name: "Error: path longer than 259 characters\n", "b.txt": None})
    t.expect_files({"dest/b.txt": "beta", "dest/" + long_name: None})


# ---- the harness --------------------------------------------------------------

class Case:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="vyn-polcopy-")
        self.src = win(os.path.join(self.dir, "src"))
        self.dest = win(os.path.join(self.dir, "dest"))
        self.failures = []
        self.ran = None

    def make(self, files, read_only=()):
        for rel, content in files.items():
            path = os.path.join(self.dir, rel)
            if rel.endswith("/"):
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content)
        give(self.dir, runner())
        for rel in read_only:
            os.chmod(os.path.join(self.dir, rel), 0o444)

    def props(self, text):
        if text is None:
            return
        text = text.replace("{src}", self.src).replace("{dest}", self.dest)
        path = os.path.join(self.dir, "jce.properties")
        with open(path, "wb") as f:
            f.write(text.encode("latin-1"))
        give(path, runner())

    def expect(self, code, head, copies=None):
        """Runs polcopy and checks its exit code, its header and, per
        entry (in any order: Wine enumerates in the folder's order), the
        copy line and the error line that follows it, if any."""
        got_code, out = run_wine(self.args, program(self.args), self.dir)
        self.ran = (got_code, out)
        if got_code != code:
            self.failures.append("exit code %d, expected %d" % (got_code, code))
        if not out.startswith(head):
            self.failures.append("output does not start with the expected header")
            return
        rest = out[len(head):]
        want = {}
        for name, error in (copies or {}).items():
            line = "Copy: %s\\%s to %s\\%s\n" % (self.src, name, self.dest, name)
            want[line] = error or ""
        got = {}
        current = None
        for line in rest.splitlines(keepends=True):
            if line.startswith("Copy: "):
                current = line
                got[current] = ""
            elif current is not None:
                got[current] += line
            else:
                got.setdefault("", "")
                got[""] += line
        if got != want:
            self.failures.append("entries: %r\nexpected: %r" % (got, want))

    def expect_files(self, files):
        """path -> content; "folder/" -> None: an empty folder;
        "path" -> None: nothing there."""
        for rel, content in files.items():
            path = os.path.join(self.dir, rel.rstrip("/"))
            if content is None and rel.endswith("/"):
                if not os.path.isdir(path) or os.listdir(path):
                    self.failures.append("%s is not an empty folder" % rel)
                continue
            if content is None:
                if os.path.lexists(path):
                    self.failures.append("%s must not exist" % rel)
                continue
            try:
                with open(path) as f:
                    got = f.read()
            except OSError as e:
                self.failures.append("%s: %s" % (rel, e))
                continue
            if got != content:
                self.failures.append("%s holds %r, expected %r" % (rel, got, content))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def setup(args):
    shutil.rmtree(args.prefix, ignore_errors=True)
    os.makedirs(args.prefix)
    if program(args) != args.exe:
        shutil.copy2(args.exe, program(args))
    give(args.prefix, runner())
    work = tempfile.mkdtemp(prefix="vyn-polcopy-")
    give(work, runner())
    try:
        code, out = run_wine(args, program(args), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if code != NOTHING_DONE or out != "":
        print("FAIL: the first start of polcopy under Wine gave exit code %d and %r" % (code, out))
        return 1
    print("PASS: Wine prefix %s ready" % args.prefix)
    return 0


def cleanup(args):
    server = os.path.join(os.path.dirname(os.path.realpath(args.wine)), "wineserver")
    if os.path.exists(server):
        env = {"WINEPREFIX": args.prefix, "PATH": os.environ.get("PATH", "")}
        ids = runner()

        def drop():
            if ids is not None:
                os.setgroups([])
                os.setgid(ids[1])
                os.setuid(ids[0])

        subprocess.run([server, "-k"], env=env, preexec_fn=drop, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(args.prefix, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--prefix", required=True)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--setup", action="store_true")
    group.add_argument("--cleanup", action="store_true")
    group.add_argument("--case", choices=sorted(CASES))
    group.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(sorted(CASES)))
        return 0
    if args.setup:
        return setup(args)
    if args.cleanup:
        return cleanup(args)
    t = Case(args, args.case)
    try:
        CASES[args.case](t)
    finally:
        t.close()
    if t.ran is None:
        t.failures.append("polcopy was not run")
    if t.failures:
        print("FAIL: " + args.case)
        for f in t.failures:
            print("  " + f)
        if t.ran is not None:
            print("exit code %d, output:\n%s" % t.ran)
        return 1
    print("PASS: " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
