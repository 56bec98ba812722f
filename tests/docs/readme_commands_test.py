#!/usr/bin/env python3
"""Every command in the README's and docs/'s shell blocks, and every build path they name,
checked against the built tree:  readme_commands_test.py SOURCE BUILD

Programs of the build are run as written (build-release/, build-bench/ and build/ stand for
BUILD; lumarectix-record gets --clock-speed 20 so that a 65 s example takes 3 s). Scripts that
install, build everything or run for long (run.sh, test.sh, install-deps.sh, the bench scripts) are
not run: the script must exist and know every option the docs give it. cmake and cpack lines
must name options, targets and files this build has. A command none of these cover fails the
test, so a new README command needs a check here."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

src, build = sys.argv[1], sys.argv[2]
docs = [os.path.join(src, "README.md")] + sorted(
    os.path.join(src, "docs", f) for f in os.listdir(os.path.join(src, "docs")) if f.endswith(".md"))
failures = []
checked = 0


def fail(doc, text, why):
    failures.append(f"{os.path.relpath(doc, src)}: {text}\n    {why}")


def build_path(p):
    """A path of the docs in the build tree, or None when it is not one."""
    m = re.match(r"^(?:\./)?(build-release|build-bench|build)/(.*)$", p)
    return os.path.join(build, m.group(2)) if m else None


def commands(text):
    """The commands of the shell blocks: continuation lines joined, comments dropped."""
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        block = block.replace("\\\n", " ")
        for line in block.splitlines():
            line = re.sub(r"\s+#.*$", "", line).strip()
            if line and not line.startswith("#"):
                yield line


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


def run(doc, line, argv, ok_codes):
    work = tempfile.mkdtemp()
    env = dict(os.environ, LUMARECTIX_SETTINGS_DIR=os.path.join(work, "settings"))
    try:
        r = subprocess.run(argv, cwd=work, env=env, capture_output=True, text=True, timeout=120)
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
               "bench/desktop_vs_headless.sh": "bench/desktop_vs_headless.sh"}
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
                 "lumarectix-probe": "tools/lumarectix-probe", "lumarectix": "app/lumarectix"}
    exe = build_path(prog) or (os.path.join(build, installed[prog]) if prog in installed else None)
    if not exe:
        return fail(doc, line, "no check covers this command: add one to readme_commands_test.py")
    if not os.access(exe, os.X_OK):
        return fail(doc, line, f"{exe} is not built")
    name = os.path.basename(exe)
    if name == "lumarectix-record":
        result = run(doc, line, [exe] + argv[1:] + ["--clock-speed", "20"], {0})
        if result:
            work, _ = result
            folder = argv[argv.index("--folder") + 1] if "--folder" in argv else None
            wmv = [f for f in os.listdir(os.path.join(work, folder)) if f.endswith(".wmv")] \
                if folder and os.path.isdir(os.path.join(work, folder)) else []
            if folder and not wmv:
                fail(doc, line, "recorded no file")
    elif name == "lumarectix-probe":
        run(doc, line, [exe] + argv[1:], {0, 1})  # 1: no such card here; 2 would be bad usage
    elif name.startswith("bench_"):
        run(doc, line, [exe, "--help"], {0})
    else:
        run(doc, line, [exe, "--help"], {0})


for doc in docs:
    with open(doc) as f:
        text = f.read()
    for line in commands(text):
        check(doc, line)
        checked += 1
    # Paths of the build and of the source tree named in the text.
    for span in re.findall(r"`([^`\s]+)`", text):
        p = build_path(span)
        if p and "/" in span and not span.endswith("/") and not os.path.exists(p):
            if not (os.path.basename(p).startswith("lumarectix_") and p.endswith(".deb")):
                fail(doc, span, "the built tree has no such file")
        elif re.match(r"^(tools|bench|docs|tests|app|ui|settings|resources)/[\w./-]+$", span):
            if not os.path.exists(os.path.join(src, span)):
                fail(doc, span, "the source tree has no such file")

print(f"{checked} commands checked")
if failures:
    print("\n".join(failures))
    sys.exit(1)
