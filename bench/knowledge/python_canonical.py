#!/usr/bin/env python3
"""Best-of-N milliseconds of Python's json.dumps(sort_keys=True, ensure_ascii=True) plus
hashlib.sha256 on the snapshot in the given file, for knowledge_bench's comparison.

usage: python_canonical.py SNAPSHOT REPETITIONS
prints: dumps_ms sha256_ms bytes
"""
import hashlib
import json
import sys
import time

with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
best_dumps = best_hash = float("inf")
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    data = json.dumps(doc, sort_keys=True, ensure_ascii=True).encode()
    t1 = time.perf_counter()
    hashlib.sha256(data).hexdigest()
    t2 = time.perf_counter()
    best_dumps = min(best_dumps, t1 - t0)
    best_hash = min(best_hash, t2 - t1)
print(f"{best_dumps * 1000:.3f} {best_hash * 1000:.3f} {len(data)}")
