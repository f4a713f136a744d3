#!/usr/bin/env python3
"""The layers of src/ run one way: every #include "..." of a file under src/ names a file of its
own layer or of a layer below it, never one above it or a sibling of its layer (the worker and
the workbench's commands know nothing of each other). With the server program given, it also
holds no code of the worker, the workbench or its screens: `quorvane` links none of them.

Layers, lowest first (the README's layout section draws the same picture):
  core                                      types, clients, stores
  verification registration agents watcher  domain modules both programs share
  ui                                        the workbench's screens
  worker  workbench                         the job worker; the workbench's commands
  api                                       HTTP plumbing, routes, the server
  cli                                       the one command-line grammar
  main  playground                          the two programs

Usage: layering.py SOURCE_DIR [SERVER_PROGRAM]
"""
import pathlib
import re
import subprocess
import sys

# Module (the first folder under src/, or two for api/) -> the modules its files may include
# besides their own.
CORE = {"core"}
DOMAIN = CORE | {"verification"}
ALLOWED = {
    "core": set(),
    "verification": CORE,
    "registration": DOMAIN,
    "agents": DOMAIN,
    "watcher": DOMAIN | {"registration"},
    "ui": CORE,
    "worker": DOMAIN | {"agents"},
    "workbench": DOMAIN | {"registration", "agents", "ui"},
    # The HTTP plumbing knows no route; the key check reads the server's state; routes and the
    # server share their helpers both ways.
    "api/http": CORE,
    "api/middleware": CORE | {"api/http", "api/server"},
    "api/routes": DOMAIN | {"registration", "agents", "api/http", "api/middleware", "api/server"},
    "api/server": DOMAIN | {"registration", "agents", "api/http", "api/middleware", "api/routes"},
    "cli": CORE,
    # The server program: no worker, no workbench, no screens.
    "main": DOMAIN | {"registration", "agents", "watcher", "api/http", "api/middleware",
                      "api/routes", "api/server", "cli"},
    "playground": {"core", "verification", "registration", "agents", "watcher", "ui", "worker",
                   "workbench", "api/http", "api/middleware", "api/routes", "api/server", "cli"},
}

# Namespaces whose code the server program must not hold.
FOREIGN_TO_SERVER = ("quorvane::worker::", "quorvane::workbench::", "quorvane::ui::")


def module_of(rel: str) -> str:
    parts = rel.split("/")
    if parts[0] == "api" and len(parts) > 2:
        return "api/" + parts[1]
    return parts[0]


def include_faults(src: pathlib.Path) -> list[str]:
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".inc"):
            continue
        rel = str(path.relative_to(src))
        own = module_of(rel)
        if own not in ALLOWED:
            faults.append(f"{rel}: folder {own} is in no layer (add it to tests/tools/layering.py)")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m or "/" not in m.group(1):
                continue  # generated files and same-folder names
            target = module_of(m.group(1))
            if target != own and target not in ALLOWED[own]:
                faults.append(f"{rel}:{number}: {own} includes {m.group(1)} ({target} is not below it)")
    return faults


def program_faults(program: pathlib.Path) -> list[str]:
    names = subprocess.run(["nm", "-C", "--defined-only", str(program)], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    foreign = [n for n in names if any(ns in n for ns in FOREIGN_TO_SERVER)]
    return [f"{program.name} holds {n.split(' ', 2)[-1]}" for n in foreign[:20]]


def main() -> int:
    src = pathlib.Path(sys.argv[1]) / "src"
    faults = include_faults(src)
    if len(sys.argv) > 2:
        faults += program_faults(pathlib.Path(sys.argv[2]))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering faults")
        return 1
    print("layers run one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
