#!/usr/bin/env python3
"""Every discovered GoogleTest test carries the labels its file names on its `// test-labels:`
line, and the time-out and environment that tests/CMakeLists.txt gives all of them.

A label list passed to gtest_discover_tests reaches set_tests_properties flattened: the second
label became a property name and took TIMEOUT and ENVIRONMENT with it, silently.

Usage: test_properties.py SOURCE_DIR BUILD_DIR
"""
import json
import pathlib
import re
import subprocess
import sys

source, build = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
tests_dir = source / "tests"

# target name (the test file's path under tests/, "/" as "_", without ".cpp") -> labels
expected = {}
for path in tests_dir.rglob("*_test.cpp"):
    rel = path.relative_to(tests_dir).with_suffix("")
    target = str(rel).replace("/", "_")
    labels = ["misc"]
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        m = re.match(r"^// test-labels:[ ]*(.*)$", line)
        if m:
            labels = [w for w in re.split(r"[ ,]+", m.group(1).strip()) if w]
            break
    expected[target] = sorted(labels)

shown = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"],
                       check=True, capture_output=True, text=True).stdout
faults = []
seen_targets = set()
for test in json.loads(shown)["tests"]:
    command = test.get("command") or []
    if not command:
        continue
    target = pathlib.Path(command[0]).name
    if target not in expected:
        continue  # a test added by name, not discovered
    seen_targets.add(target)
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    name = test["name"]
    if sorted(props.get("LABELS", [])) != expected[target]:
        faults.append(f"{name}: labels {props.get('LABELS')} instead of {expected[target]}")
    if "TIMEOUT" not in props:
        faults.append(f"{name}: no TIMEOUT")
    if "MONGOC_DISABLE_SHM=1" not in props.get("ENVIRONMENT", []):
        faults.append(f"{name}: no MONGOC_DISABLE_SHM=1 in its environment")

multi = [t for t, labels in expected.items() if len(labels) > 1]
if not any(t in seen_targets for t in multi):
    faults.append("no test of a file with several labels was discovered")
for fault in faults[:40]:
    print(fault)
if faults:
    print(f"{len(faults)} faults")
    sys.exit(1)
print(f"{len(seen_targets)} test files checked")
