#!/usr/bin/env python3
"""Median milliseconds of Python's json.dumps(sort_keys=True, ensure_ascii=True) plus
hashlib.sha256 on the snapshot in the given file, for knowledge_bench's comparison; then the same
with separators=(",", ":"), which writes the very text that is hashed.

usage: python_canonical.py SNAPSHOT REPETITIONS
prints: dumps_ms sha256_ms bytes compact_dumps_ms compact_sha256_ms compact_bytes
"""
import hashlib
import json
import statistics
import sys
import time

with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)


def measure(**separators):
    dumps, hashes = [], []
    for _ in range(int(sys.argv[2])):
        t0 = time.perf_counter()
        data = json.dumps(doc, sort_keys=True, ensure_ascii=True, **separators).encode()
        t1 = time.perf_counter()
        hashlib.sha256(data).hexdigest()
        t2 = time.perf_counter()
        dumps.append(t1 - t0)
        hashes.append(t2 - t1)
    return f"{statistics.median(dumps) * 1000:.3f} {statistics.median(hashes) * 1000:.3f} {len(data)}"


print(measure(), measure(separators=(",", ":")))
