#!/usr/bin/env python3
"""The tree and commit hashes of a snapshot file, computed with Python's own json and hashlib,
independently of the C++ code under test.

usage: golden_hashes.py SNAPSHOT PARENT|- INVESTIGATION AUTHOR TIMESTAMP MESSAGE
prints three lines: the canonical form, the tree hash, the commit hash
"""
import hashlib
import json
import sys


def canonical(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":"))


def typed_hash(kind, text):
    data = text.encode("utf-8")
    return hashlib.sha256(kind.encode() + b" " + str(len(data)).encode() + b"\0" + data).hexdigest()


def main(path, parent, investigation, author, timestamp, message):
    with open(path, encoding="utf-8") as f:
        snapshot = json.load(f)
    text = canonical(snapshot)
    tree = typed_hash("velmora-tree", text)
    record = {"tree": tree, "parent": None if parent == "-" else parent, "investigation": investigation,
              "author": author, "timestamp": timestamp, "message": message}
    print(text)
    print(tree)
    print(typed_hash("velmora-commit", canonical(record)))


if __name__ == "__main__":
    main(*sys.argv[1:7])
