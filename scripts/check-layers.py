#!/usr/bin/env python3
"""Holds src/ to the layers CMakeLists.txt draws.

Each folder of src/ is one library (tarvix_library(name folder links...)); a file may include
headers of its own folder and of the folders whose libraries its library links, nothing else, and
no two libraries may reach each other through their links. With --graph, prints which library
links which. Exits 1 on the first kind of fault found, listing every instance of it.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "."
src = os.path.join(root, "src")
cmake = open(os.path.join(root, "CMakeLists.txt")).read()

calls = re.findall(r"^tarvix_library\(([^)]*)\)", cmake, re.M)
folder_of, links = {}, {}
for call in calls:
    words = call.split()
    name, folder = words[0], words[1]
    folder_of[name] = folder
    links[name] = [w for w in words[2:] if w.startswith("tarvix_")]
exe = re.search(r"target_link_libraries\(tarvix PRIVATE ([^)]*)\)", cmake)
links["tarvix"] = exe.group(1).split() if exe else []
folder_of["tarvix"] = ""  # src/main.cpp
name_of = {folder: name for name, folder in folder_of.items()}

faults = []
for name, folder in sorted(folder_of.items()):
    allowed = {folder} | {folder_of[l] for l in links[name] if l in folder_of}
    directory = os.path.join(src, folder)
    files = sorted(f for f in os.listdir(directory)
                   if os.path.isfile(os.path.join(directory, f)) and f.endswith((".h", ".cpp")))
    for f in files:
        for n, line in enumerate(open(os.path.join(directory, f), errors="replace"), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m or not os.path.isfile(os.path.join(src, m.group(1))):
                continue
            target = os.path.dirname(m.group(1))
            if target not in allowed:
                faults.append(f"src/{os.path.join(folder, f)}:{n}: includes {m.group(1)}, but "
                              f"{name} does not link {name_of.get(target, 'its library')}")
for folder in sorted({os.path.relpath(d, src) for d, _, fs in os.walk(src)
                      if any(f.endswith(".cpp") for f in fs)} - set(folder_of.values()) - {"."}):
    faults.append(f"src/{folder}: a folder of sources that no tarvix_library() builds")

# Cycles among the links, by depth-first search.
state, cycles = {}, []
def visit(n, path):
    state[n] = "open"
    for m in links.get(n, []):
        if m not in links:
            continue
        if state.get(m) == "open":
            cycles.append(" -> ".join(path[path.index(m):] + [m]))
        elif m not in state:
            visit(m, path + [m])
    state[n] = "done"
for n in sorted(links):
    if n not in state:
        visit(n, [n])
faults += [f"link cycle: {c}" for c in cycles]

if "--graph" in sys.argv:
    for name in sorted(links):
        print(f"{name}: {' '.join(l for l in links[name] if l in links)}")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
