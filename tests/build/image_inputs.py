#!/usr/bin/env python3
"""Every file of the source tree that the image half's build reads lies in a directory whose
changes make the host build run that build again (image_kit_dirs in the top-level
CMakeLists.txt). A file outside them could be edited without the kit, and the default image,
being built again. What the image build reads comes from its own ninja files: the inputs of
its targets and of its build.ninja (CMake files), and the compiler's header dependencies.

usage: image_inputs.py --ninja NINJA --image-build DIR --build DIR --source DIR TRACKED_DIR...
"""
import argparse
import os
import subprocess
import sys


def ninja_paths(ninja, directory, *tool):
    out = subprocess.run([ninja, "-C", directory, "-t", *tool], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ninja", required=True)
    parser.add_argument("--image-build", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("tracked", nargs="+")
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    build = os.path.realpath(args.build)
    tracked = [os.path.realpath(d) for d in args.tracked]

    def inside(path, directory):
        return path == directory or path.startswith(directory + os.sep)

    inputs = ninja_paths(args.ninja, args.image_build, "inputs", "all", "build.ninja")
    # "-t deps" lists each object's file, then its dependencies indented.
    headers = [line.strip() for line in ninja_paths(args.ninja, args.image_build, "deps") if line.startswith(" ")]
    read = set()
    for path in inputs + headers:
        path = os.path.realpath(os.path.join(args.image_build, path)) if path else ""
        if inside(path, source) and not inside(path, build):
            read.add(path)
    if not any(p.endswith(".h") for p in read) or not any(p.endswith("CMakeLists.txt") for p in read):
        print("FAIL: the image build's files name no header or no CMakeLists.txt of the source tree")
        return 1
    untracked = sorted(p for p in read if not any(inside(p, d) for d in tracked))
    for path in untracked:
        print("FAIL: the image build reads %s, outside the directories that make it run" % os.path.relpath(path, source))
    print("%d files of the source tree read, %d outside the tracked directories" % (len(read), len(untracked)))
    return 1 if untracked else 0


if __name__ == "__main__":
    sys.exit(main())
