#!/usr/bin/python3
"""Checks that every Python module the project's scripts, stand-ins and tools import, with
everything those modules import in turn, comes from a Debian package that
tools/install-deps.sh names or pulls in (through Depends or Recommends, since it installs with
recommends). A package installed by hand would otherwise hide a missing install step until the
project meets a fresh machine.

A package that is loaded but not pulled in is imported again with its files hidden: when the
import still succeeds, the package is only used when present (an optional speed-up, say) and
is not required. When it fails, the package is required and missing from the install step.

Usage: check-python-deps.py [--install-deps FILE] [--python PYTHON] [TREE]
Prints one line per problem and exits 1 when there is one; prints nothing and exits 0 otherwise.
"""
import argparse
import ast
import json
import os
import re
import subprocess
import sys

SOURCE_DIRS = ("scripts", "tests", "tools", "bench")
SKIP_DIRS = {"venv", "build", "__pycache__", ".git", "node_modules"}

# Runs in a child interpreter: imports one module, optionally with the files of some packages
# hidden, and prints the files of every module loaded on the way as JSON.
PROBE = r"""
import importlib, importlib.abc, importlib.machinery, json, os, sys

# What the interpreter loads at start (site, .pth hooks) is not the import's doing.
before = set(sys.modules)
hidden = json.loads(sys.argv[2])
hidden_files = set(hidden)

def is_hidden(path):
    return bool(path) and os.path.realpath(path) in hidden_files

class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None:
            return None
        if is_hidden(spec.origin):
            raise ModuleNotFoundError("hidden: " + name, name=name)
        return None

if hidden:
    sys.meta_path.insert(0, Hide())
sys.path[:] = [p for p in sys.path if p and os.path.abspath(p) != os.getcwd()]
result = {"ok": True, "error": "", "files": []}
try:
    # "pkg:name" stands for "from pkg import name", which may load the submodule pkg.name.
    module, _, attr = sys.argv[1].partition(":")
    m = importlib.import_module(module)
    if attr and not hasattr(m, attr):
        importlib.import_module(module + "." + attr)
except BaseException as e:
    result["ok"] = False
    result["error"] = "%s: %s" % (type(e).__name__, e)
for name, m in list(sys.modules.items()):
    if name in before:
        continue
    f = getattr(m, "__file__", None)
    if f:
        result["files"].append(os.path.realpath(f))
print(json.dumps(result))
"""


def python_sources(tree):
    for d in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(tree, d)):
            dirnames[:] = [n for n in dirnames if n not in SKIP_DIRS]
            for f in filenames:
                if f.endswith(".py"):
                    yield os.path.join(dirpath, f)


def guarded_by_import_error(node, parents):
    """True when `node` sits in the body of a try whose handlers catch ImportError."""
    child = node
    for parent in parents:
        if isinstance(parent, ast.Try) and child in parent.body:
            for h in parent.handlers:
                names = []
                if h.type is None:
                    return True
                for t in (h.type.elts if isinstance(h.type, ast.Tuple) else [h.type]):
                    if isinstance(t, ast.Name):
                        names.append(t.id)
                if {"ImportError", "ModuleNotFoundError", "Exception"} & set(names):
                    return True
        child = parent
    return False


def imported_modules(path, local_names):
    """Maps each absolute import of one file ("pkg.mod", or "pkg:name" for a from-import) (not of the project's own modules) to whether the
    file copes with its absence (the import sits in a try that catches ImportError)."""
    try:
        tree = ast.parse(open(path, encoding="utf-8").read(), path)
    except (SyntaxError, UnicodeDecodeError) as e:
        raise SystemExit("check-python-deps: cannot parse %s: %s" % (path, e))
    found = {}

    def visit(node, parents):
        names = []
        if isinstance(node, ast.Import):
            names = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names = [node.module + ":" + a.name for a in node.names if a.name != "*"]
            names = names or [node.module]
        for n in names:
            if n.split(".")[0].split(":")[0] in local_names or n.startswith("__future__"):
                continue
            optional = guarded_by_import_error(node, parents)
            found[n] = found.get(n, True) and optional
        for child in ast.iter_child_nodes(node):
            visit(child, [node] + parents)

    visit(tree, [])
    return found


def probe(python, module, hidden=()):
    out = subprocess.run([python, "-c", PROBE, module, json.dumps(sorted(hidden))],
                         capture_output=True, text=True, cwd="/")
    try:
        return json.loads(out.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"ok": False, "error": out.stderr.strip()[-300:], "files": []}


def owners(files):
    """Maps each file that a Debian package ships to that package."""
    found = {}
    files = sorted(set(files))
    for i in range(0, len(files), 200):
        batch = files[i:i + 200]
        out = subprocess.run(["dpkg-query", "-S"] + batch, capture_output=True, text=True)
        for line in out.stdout.splitlines():
            m = re.match(r"^([^:]+(?::[a-z0-9]+)?(?:, [^:]+)*): (/.*)$", line)
            if not m:
                continue
            pkgs = [p.split(":")[0] for p in m.group(1).split(", ")]
            found[m.group(2)] = pkgs
    return found


def package_files(packages):
    files = []
    for p in packages:
        out = subprocess.run(["dpkg-query", "-L", p], capture_output=True, text=True)
        # Files only: directories such as dist-packages belong to many packages.
        files += [os.path.realpath(f) for f in out.stdout.splitlines() if os.path.isfile(f)]
    return files


def named_packages(install_deps):
    text = open(install_deps, encoding="utf-8").read()
    m = re.search(r"^packages=\((.*?)^\)", text, re.S | re.M)
    if not m:
        raise SystemExit("check-python-deps: no packages=( ... ) list in " + install_deps)
    names = []
    for line in m.group(1).splitlines():
        names += line.split("#", 1)[0].split()
    return names


def pulled_in(packages):
    """Every package that installing `packages` with recommends brings: the closure of
    Depends, Pre-Depends and Recommends, with the providers of virtual packages."""
    out = subprocess.run(["apt-cache", "depends", "--recurse", "--no-suggests", "--no-conflicts",
                          "--no-breaks", "--no-replaces", "--no-enhances"] + packages,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("check-python-deps: apt-cache depends failed: " + out.stderr.strip())
    found = set(packages)
    for line in out.stdout.splitlines():
        name = line.strip().lstrip("|")
        if ":" in name:
            name = name.split(":", 1)[1].strip()
        name = name.strip("<>").split(":")[0]
        if name:
            found.add(name)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tree", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    ap.add_argument("--install-deps", help="install script to read (default TREE/tools/...)")
    ap.add_argument("--python", default="/usr/bin/python3")
    args = ap.parse_args()
    tree = os.path.abspath(args.tree)
    install_deps = args.install_deps or os.path.join(tree, "tools", "install-deps.sh")

    sources = list(python_sources(tree))
    local_names = {os.path.basename(p)[:-3] for p in sources}
    for p in sources:
        local_names.add(os.path.basename(os.path.dirname(p)))
    wanted = {}  # module -> (optional everywhere, first file importing it)
    for path in sources:
        for module, optional in imported_modules(path, local_names).items():
            prev = wanted.get(module)
            wanted[module] = ((prev[0] if prev else True) and optional,
                              prev[1] if prev else os.path.relpath(path, tree))

    allowed = pulled_in(named_packages(install_deps))
    problems = []
    for module in sorted(wanted):
        optional, where = wanted[module]
        result = probe(args.python, module)
        if not result["ok"]:
            if not optional:
                problems.append("%s (imported by %s) does not import: %s"
                                % (module, where, result["error"]))
            continue
        owner = owners(result["files"])
        foreign = sorted({pkgs[0] for f, pkgs in owner.items()
                          if not any(p in allowed for p in pkgs)})
        unowned = sorted(f for f in result["files"] if f not in owner and
                         not f.startswith(tree + os.sep))
        if unowned:
            again = probe(args.python, module, unowned)
            if not again["ok"]:
                problems.append("%s (imported by %s) needs %s, which no Debian package ships "
                                "(installed by hand?)" % (module, where, unowned[0]))
        for pkg in foreign:
            again = probe(args.python, module, package_files([pkg]))
            if not again["ok"]:
                problems.append("%s (imported by %s) needs Debian package %s, which "
                                "tools/install-deps.sh neither names nor pulls in"
                                % (module, where, pkg))
    for p in problems:
        print("check-python-deps: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
