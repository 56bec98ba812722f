#!/usr/bin/env python3
"""Every command in the README's, docs/'s and the manual pages' examples, every configuration
example, and every build path they name, checked against the built tree:
readme_commands_test.py SOURCE BUILD

Configuration examples are parsed as written: a recorder's key = value file by lumarectix-record
--config itself, Prometheus' configuration and rules by promtool, a systemd drop-in as an INI file
of [Service] lines. The verifier, the exporter and the joiner run as written on a folder recorded
here; the words the text marks as placeholders (FOLDER, FINGERPRINT, BUNDLE, COPY.wmv, a
trailing "...", [optional] parts) stand for it. When run by root, everything runs once more as
nobody (setpriv), as an operator without privileges would, and an example that serves metrics on
its fixed port runs in a network of its own (unshare), where no other program holds the port.

Programs of the build are run as written (build-release/, build-bench/ and build/ stand for
BUILD; lumarectix-record gets --clock-speed 20 so that a 65 s example takes 3 s). Scripts that
install, build everything or run for long (run.sh, test.sh, install-deps.sh, the bench scripts) are
not run: the script must exist and know every option the docs give it. cmake and cpack lines
must name options, targets and files this build has. A command none of these cover fails the
test, so a new README command needs a check here."""
import configparser
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import yaml

src, build = sys.argv[1], sys.argv[2]
docs = [os.path.join(src, "README.md")] + sorted(
    os.path.join(src, "docs", f) for f in os.listdir(os.path.join(src, "docs")) if f.endswith(".md"))
man_dir = os.path.join(src, "docs", "man")
man_pages = sorted(os.path.join(man_dir, f) for f in os.listdir(man_dir)
                   if re.match(r".*\.[1-8]$", f)) if os.path.isdir(man_dir) else []
failures = []
checked = 0
as_user = None  # None: this process's user; "nobody": through setpriv
recorded = None  # a folder recorded here, for the commands that read one


def fail(doc, text, why):
    who = f" (as {as_user})" if as_user else ""
    failures.append(f"{os.path.relpath(doc, src)}{who}: {text}\n    {why}")


def build_path(p):
    """A path of the docs in the build tree, or None when it is not one."""
    m = re.match(r"^(?:\./)?(build-release|build-bench|build)/(.*)$", p)
    return os.path.join(build, m.group(2)) if m else None


def shell_lines(block):
    """A block's commands: continuation lines joined, comments dropped."""
    block = block.replace("\\\n", " ")
    for line in block.splitlines():
        line = re.sub(r"\s+#.*$", "", line).strip()
        if line and not line.startswith("#"):
            yield line


def commands(text):
    """The commands of the shell blocks."""
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        yield from shell_lines(block)


def roff_examples(text):
    """The example blocks of a manual page (.EX/.EE, .nf/.fi), roff escapes taken off."""
    for block in re.findall(r"^\.(?:EX|nf)\n(.*?)^\.(?:EE|fi)$", text, re.S | re.M):
        lines = [l for l in block.splitlines() if not l.startswith(".")]
        plain = "\n".join(lines).replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
        plain = re.sub(r"\\f[BIRP]", "", plain).replace("\\&", "")
        yield plain


def is_recorder_config(block):
    """A recorder's key = value file (not an INI file with sections)."""
    lines = [l for l in block.splitlines() if l.strip() and not l.strip().startswith("#")]
    return bool(lines) and all(re.match(r"^[a-z][a-z-]* *=", l) for l in lines)


def script_options(path):
    with open(path) as f:
        body = f.read()
    return set(re.findall(r"(--[a-z][a-z-]*)", body))


def deb_name():
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        config = f.read()
    version = re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', config).group(1)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          text=True).stdout.strip()
    return f"lumarectix_{version}_{arch}.deb"


def targets():
    out = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], capture_output=True,
                         text=True).stdout
    return {line.split(":")[0] for line in out.splitlines()}


def workdir():
    work = tempfile.mkdtemp()
    if as_user:
        shutil.chown(work, as_user, "nogroup")
    return work


def as_argv(argv):
    if not as_user:
        return argv
    return ["setpriv", f"--reuid={as_user}", "--regid=nogroup", "--clear-groups", "--"] + argv


def own_loopback():
    """A prefix that runs a command in a network of its own with only its loopback up (root),
    so that an example's fixed port (--metrics 9101) meets no other program on this machine."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return []
    probe = subprocess.run(["unshare", "--net", "--", "ip", "link", "set", "lo", "up"],
                           capture_output=True)
    if probe.returncode != 0:
        return []
    return ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


def run(doc, line, argv, ok_codes, work=None, own_network=False):
    work = work or workdir()
    env = dict(os.environ, LUMARECTIX_SETTINGS_DIR=os.path.join(work, "settings"))
    prefix = own_loopback() if own_network else []
    try:
        r = subprocess.run(prefix + as_argv(argv), cwd=work, env=env, capture_output=True,
                           text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return fail(doc, line, "did not end within 120 s")
    if r.returncode not in ok_codes:
        fail(doc, line, f"exit status {r.returncode}: {(r.stderr or r.stdout)[-400:]}")
    return work, r


def check(doc, line):
    argv = shlex.split(line)
    if argv[-1] == "&":  # started in the background: run here to its end
        argv = argv[:-1]
    if argv[0] == "sudo":
        argv = argv[1:]
    if argv[0] == "taskset" and argv[1] == "-c":  # pinned to a core: the command is what follows
        argv = argv[3:]
    prog = argv[0]
    scripts = {"./run.sh": "run.sh", "./test.sh": "test.sh",
               "tools/install-deps.sh": "tools/install-deps.sh", "bench/compare.sh": "bench/compare.sh",
               "bench/cpu_rounds.sh": "bench/cpu_rounds.sh",
               "bench/streams_per_core.sh": "bench/streams_per_core.sh",
               "bench/live_picture.sh": "bench/live_picture.sh",
               "bench/desktop_vs_headless.sh": "bench/desktop_vs_headless.sh",
               "bench/bd_rate.sh": "bench/bd_rate.sh",
               "bench/archive_throughput.sh": "bench/archive_throughput.sh",
               "bench/wma_cpu.sh": "bench/wma_cpu.sh", "bench/kill_loss.sh": "bench/kill_loss.sh"}
    if prog in scripts:
        path = os.path.join(src, scripts[prog])
        if not os.access(path, os.X_OK):
            return fail(doc, line, f"{scripts[prog]} is not an executable script")
        unknown = [a for a in argv[1:] if a.startswith("--") and a not in script_options(path)]
        if unknown:
            fail(doc, line, f"{scripts[prog]} does not take {unknown}")
        return
    if prog == "cmake" and argv[1] == "-S":
        with open(os.path.join(src, "CMakeLists.txt")) as f:
            lists = f.read()
        for a in argv:
            m = re.match(r"-D(\w+)=", a)
            if m and m.group(1) not in lists and not m.group(1).startswith("CMAKE_"):
                fail(doc, line, f"no option {m.group(1)} in CMakeLists.txt")
        return
    if prog == "cmake" and argv[1] == "--build":
        have = targets()
        if "--target" in argv:
            for t in argv[argv.index("--target") + 1:]:
                if t not in have:
                    fail(doc, line, f"no target {t} in the build")
        return
    if prog == "cpack":
        config = build_path(argv[argv.index("--config") + 1])
        if not config or not os.path.exists(config):
            fail(doc, line, "no CPack configuration there")
        return
    if prog == "apt-get" and argv[1] == "install":
        deb = os.path.basename(argv[-1])
        if deb != deb_name():
            fail(doc, line, f"the package the build makes is {deb_name()}, not {deb}")
        if not build_path(argv[-1].lstrip("./").replace("package/", "package/", 1)):
            fail(doc, line, "not a package of the build folder")
        return
    if prog == "aws":
        # An object store's commands are not run here (there is none); the operation must be
        # one Debian's awscli has, and every option given one it lists for it.
        aws = shutil.which("aws", path="/usr/bin")
        if not aws:
            return fail(doc, line, "Debian's awscli (/usr/bin/aws) is not installed")
        words = [a for a in argv[1:] if re.match(r"^[a-z][a-z0-9-]*$", a)]  # service, operation
        r = subprocess.run([aws] + words[:2] + ["help"], capture_output=True, text=True,
                           env=dict(os.environ, AWS_PAGER="", PAGER="cat"), timeout=60)
        if r.returncode != 0:
            return fail(doc, line, f"awscli has no {' '.join(words[:2])}: {r.stderr[-200:]}")
        for a in argv[1:]:
            if a.startswith("--") and a.split("=")[0] not in r.stdout.replace("\u2010", "-"):
                fail(doc, line, f"awscli's {' '.join(words[:2])} takes no {a}")
        return
    if prog in ("systemctl", "journalctl", "systemd-sysusers"):
        # The service manager's commands are not run here (the machine may not run systemd);
        # a unit they name must be one the build installs.
        for a in argv[1:]:
            m = re.match(r"^(lumarectix-[a-z]+)@[^.]*$", a)
            if m and not os.path.exists(
                    os.path.join(src, "packaging", "systemd", m.group(1) + "@.service.in")):
                fail(doc, line, f"no unit {m.group(1)}@.service in packaging/systemd")
        return
    if prog == "curl":
        return  # a client of a recorder the block before it starts
    if prog == "modprobe":
        return  # a kernel module for the machine the service runs on (tests/vm loads it)
    if prog == "cp" and argv[1].startswith("/usr/share/doc/lumarectix/examples/"):
        # An example the package installs, copied to where the service reads it.
        if not os.path.exists(os.path.join(src, "packaging", "systemd", os.path.basename(argv[1]))):
            fail(doc, line, "the package installs no such example (packaging/systemd)")
        if argv[2].rstrip("/") != "/etc/lumarectix":
            fail(doc, line, "the service reads its configuration in /etc/lumarectix")
        return
    if prog in ("ffmpeg", "ffprobe", "gst-launch-1.0"):
        # The libraries' own tools, from Debian's packages: they must be there to run.
        if not shutil.which(prog):
            fail(doc, line, f"{prog} is not installed (tools/install-deps.sh --test)")
        return
    installed = {"lumarectix-record": "app/lumarectix-record",
                 "lumarectix-probe": "tools/lumarectix-probe", "lumarectix": "app/lumarectix",
                 "lumarectix-verify": "app/lumarectix-verify",
                 "lumarectix-export": "app/lumarectix-export",
                 "lumarectix-join": "tools/lumarectix-join"}
    exe = build_path(prog) or (os.path.join(build, installed[prog]) if prog in installed else None)
    if not exe:
        return fail(doc, line, "no check covers this command: add one to readme_commands_test.py")
    if not os.access(exe, os.X_OK):
        return fail(doc, line, f"{exe} is not built")
    name = os.path.basename(exe)
    if name == "lumarectix-record":
        result = run(doc, line, [exe] + argv[1:] + ["--clock-speed", "20"], {0},
                     own_network="--metrics" in argv)
        if result:
            work, _ = result
            folder = argv[argv.index("--folder") + 1] if "--folder" in argv else None
            wmv = [f for f in os.listdir(os.path.join(work, folder)) if f.endswith(".wmv")] \
                if folder and os.path.isdir(os.path.join(work, folder)) else []
            if folder and not wmv:
                fail(doc, line, "recorded no file")
    elif name == "lumarectix-probe":
        run(doc, line, [exe] + argv[1:], {0, 1})  # 1: no such card here; 2 would be bad usage
    elif name in ("lumarectix-verify", "lumarectix-export", "lumarectix-join"):
        run_on_recording(doc, line, exe, argv[1:])
    elif name.startswith("bench_"):
        run(doc, line, [exe, "--help"], {0})
    else:
        run(doc, line, [exe, "--help"], {0})


def recording():
    """A folder of the test signal recorded here (three 4-second files), made once per user."""
    global recorded
    if recorded and recorded[0] == as_user:
        return recorded[1]
    work = workdir()
    exe = os.path.join(build, "app", "lumarectix-record")
    r = subprocess.run(as_argv([exe, "--driver", "Test Signal", "--folder", "recordings",
                                "--file-length", "4s", "--for", "12s", "--clock-speed", "20",
                                "--audio-device", "none"]),
                       cwd=work, env=dict(os.environ,
                                          LUMARECTIX_SETTINGS_DIR=os.path.join(work, "settings")),
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"could not record the folder the examples read: {r.stderr[-400:]}")
    recorded = (as_user, work)
    return work


def run_on_recording(doc, line, exe, args):
    """The verifier, the exporter or the joiner, as written, on a real folder; the words the text
    marks as placeholders stand for its parts."""
    # A folder of its own, the recording and its signing key reached through links: what one
    # command writes (joined.wmv) is not in the next one's way.
    shared = recording()
    work = workdir()
    for name in ("recordings", "settings"):
        os.symlink(os.path.join(shared, name), os.path.join(work, name))
    fingerprint = ""
    if "FINGERPRINT" in args:
        key = subprocess.run(as_argv([os.path.join(build, "app", "lumarectix-verify"), "--key"]),
                             cwd=work, capture_output=True, text=True,
                             env=dict(os.environ,
                                      LUMARECTIX_SETTINGS_DIR=os.path.join(work, "settings")))
        m = re.search(r"([0-9a-f]{4}(?::[0-9a-f]{4}){7})", key.stdout)
        fingerprint = m.group(1) if m else "none"
    out = tempfile.mkdtemp(dir=work)
    if as_user:
        shutil.chown(out, as_user, "nogroup")
    words = {"FOLDER": "recordings", "FINGERPRINT": fingerprint,
             "BUNDLE": os.path.join(out, "bundle"), "COPY.wmv": os.path.join(out, "copy.wmv")}
    argv, optional = [exe], False
    for a in args:
        if a == "...":
            continue  # "and so on": the files written out are enough
        if a.startswith("["):
            optional = True
        part = a.strip("[]")
        if not optional:
            argv += [words.get(part, part)]
        if a.endswith("]"):
            optional = False
    expanded = []
    for a in argv:  # the shell's globs, in the folder
        matches = sorted(glob.glob(os.path.join(work, a))) if "*" in a else []
        expanded += [os.path.relpath(m, work) for m in matches] or [a]
    # The exporter's example range lies before this recording: 1 says nothing fell in it; 2
    # (bad usage) would mean the example is not a command it takes.
    ok = {0, 1} if os.path.basename(exe) == "lumarectix-export" else {0}
    run(doc, line, expanded, ok, work)


def check_config(doc, block):
    """A configuration example, parsed as written by what reads it."""
    global checked
    checked += 1
    work = workdir()
    path = os.path.join(work, "example.conf")
    with open(path, "w") as f:
        f.write(block)
    if is_recorder_config(block):
        run(doc, block.splitlines()[0], [os.path.join(build, "app", "lumarectix-record"),
                                         "--config", path, "--help"], {0}, work)
    elif re.match(r"^\s*\[\w+\]", block):
        parser = configparser.ConfigParser(strict=True)
        parser.optionxform = str
        try:
            parser.read_string(block)
        except configparser.Error as e:
            return fail(doc, block.splitlines()[0], f"not an INI file: {e}")
        if parser.sections() != ["Service"]:
            fail(doc, block.splitlines()[0], f"a drop-in of the service has [Service] only")
    elif "scrape_configs:" in block:
        run(doc, "prometheus.yml", ["promtool", "check", "config", path], {0}, work)
    elif re.search(r"^groups:", block, re.M):
        run(doc, "rules", ["promtool", "check", "rules", path], {0}, work)
    elif "\n".join(l for l in block.splitlines() if not l.startswith("#")).lstrip().startswith(
            "- targets:"):
        try:
            groups = yaml.safe_load(block)
            good = isinstance(groups, list) and all(
                isinstance(g.get("targets"), list) and all(":" in t for t in g["targets"])
                for g in groups)
        except yaml.YAMLError:
            good = False
        if not good:
            fail(doc, block.splitlines()[0], "not a file_sd list of targets HOST:PORT")
    else:
        fail(doc, block.splitlines()[0], "a configuration example no check covers: add one")


def check_build_folder(doc, text):
    """A doc that tells the reader to build into one folder names that folder's files."""
    made = set(re.findall(r"cmake -S \S+ -B (\S+)", text))
    if not made:
        return
    for span in re.findall(r"(?:^|[\s`(])((?:build|build-release|build-bench)/[\w./*-]+)", text, re.M):
        folder = span.split("/")[0]
        if folder not in made:
            fail(doc, span, f"the reader built into {' or '.join(sorted(made))}/, not {folder}/")


def check_all():
    global checked
    for doc in docs:
        with open(doc) as f:
            text = f.read()
        for line in commands(text):
            check(doc, line)
            checked += 1
        for lang, block in re.findall(r"```(ini|yaml|conf)\n(.*?)```", text, re.S):
            check_config(doc, block)
        check_build_folder(doc, text)
        # Paths of the build and of the source tree named in the text.
        for span in re.findall(r"`([^`\s]+)`", text):
            p = build_path(span)
            if p and "/" in span and not span.endswith("/") and not os.path.exists(p):
                if not (os.path.basename(p).startswith("lumarectix_") and p.endswith(".deb")):
                    fail(doc, span, "the built tree has no such file")
            elif re.match(r"^(tools|bench|docs|tests|app|ui|settings|resources)/[\w./-]+$", span):
                if not os.path.exists(os.path.join(src, span)):
                    fail(doc, span, "the source tree has no such file")
    for page in man_pages:
        with open(page) as f:
            text = f.read()
        for block in roff_examples(text):
            if is_recorder_config(block):
                check_config(page, block)
                continue
            for line in shell_lines(block):
                check(page, line)
                checked += 1


check_all()
if os.geteuid() == 0 and shutil.which("setpriv"):
    as_user = "nobody"
    check_all()
else:
    print("not run as nobody as well: that needs root (setpriv)")

print(f"{checked} commands checked")
if failures:
    print("\n".join(failures))
    sys.exit(1)
