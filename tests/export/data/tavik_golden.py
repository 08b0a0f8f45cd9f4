#!/usr/bin/env python3
"""Checks a Tavik artefact folder byte for byte against what the format's rules give, computed
here from the snapshot alone, independently of the C++ writer. Prints one line per fault and
exits 1 when there is any; `tavik_golden.py merkle <hex>...` prints the root of the leaves."""
import hashlib
import json
import os
import sys

faults = []


def check(ok, message):
    if not ok:
        faults.append(message)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def merkle(leaves):
    if not leaves:
        return sha256(b"")
    if len(leaves) == 1:
        return leaves[0]
    leaves = list(leaves)
    if len(leaves) % 2:
        leaves.append(leaves[-1])
    while len(leaves) > 1:
        leaves = [sha256((leaves[i] + leaves[i + 1]).encode()) for i in range(0, len(leaves), 2)]
    return leaves[0]


def file_form(value):
    return json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8")


def read(folder, rel):
    with open(os.path.join(folder, rel), "rb") as f:
        return f.read()


def load(folder, rel):
    raw = read(folder, rel)
    value = json.loads(raw.decode("utf-8"))
    check(raw == file_form(value), f"{rel}: not in the file form (indent 2, key order kept, UTF-8, no final newline)")
    return value


def source_id(s):
    for key in ("doi", "pmid", "url"):
        if s.get(key):
            return f"{key}:{s[key]}"
    if s.get("title"):
        return "title:" + str(s["title"])[:50]
    return "hash:" + hashlib.md5(json.dumps(s, sort_keys=True).encode()).hexdigest()[:12]


def keys(value, expected, where):
    check(list(value) == expected, f"{where}: keys {list(value)} != {expected}")


def main(folder):
    snap = load(folder, "research.vlmr")
    keys(snap, ["version", "schema", "type", "generated_at", "generator", "investigation", "findings", "hypotheses",
                "challenges", "nodes", "edges", "statistics"], "research.vlmr")
    check(snap["version"] == "2.0" and snap["type"] == "tavik_proposal", "research.vlmr: version/type")
    check(snap["generated_at"].endswith("Z"), "research.vlmr: generated_at")
    findings, hypotheses = snap["findings"], snap["hypotheses"]
    for f in findings:
        keys(f, ["id", "statement", "explanation", "reasoning", "confidence", "category", "tags", "sources", "evidence",
                 "source_context", "parent_id", "parent_type", "metadata", "created_at"], "finding")
    for h in hypotheses:
        keys(h, ["id", "statement", "rationale", "test", "confidence", "status", "category", "explanation", "reasoning",
                 "tags", "sources", "evidence_text", "source_context", "parent_id", "parent_type",
                 "supporting_evidence", "contradicting_evidence", "predictions", "key_experiments", "key_assumptions",
                 "alternative_hypotheses", "limitations", "risk_factors", "metadata", "created_at"], "hypothesis")

    def avg(items):
        c = [i["confidence"] for i in items if i.get("confidence") is not None]
        return round(sum(c) / len(c), 3) if c else 0.0

    stats = {
        "findings_count": len(findings), "hypotheses_count": len(hypotheses),
        "challenges_count": len(snap["challenges"]), "nodes_count": len(snap["nodes"]), "edges_count": len(snap["edges"]),
        "avg_finding_confidence": avg(findings), "avg_hypothesis_confidence": avg(hypotheses),
        "high_confidence_findings": sum(1 for f in findings if f.get("confidence") is not None and f["confidence"] >= 0.7),
        "resolved_challenges": sum(1 for c in snap["challenges"] if c.get("status") == "resolved"),
    }
    check(snap["statistics"] == stats and list(snap["statistics"]) == list(stats),
          f"research.vlmr: statistics {snap['statistics']} != {stats}")
    for k in ("avg_finding_confidence", "avg_hypothesis_confidence"):
        check(isinstance(snap["statistics"][k], float), f"research.vlmr: {k} is not a float")

    refs = load(folder, "sources/refs.json")
    entries, seen = [], {}
    for records, kind in ((findings, "finding"), (hypotheses, "hypothesis")):
        for r in records:
            for s in r.get("sources") or []:
                sid = source_id(s)
                if sid in seen:
                    seen[sid]["referenced_by"].append(r["id"])
                else:
                    e = dict(s)
                    e["referenced_by"] = [r["id"]]
                    e["node_type"] = kind
                    seen[sid] = e
                    entries.append(e)
    keys(refs, ["version", "generated_at", "total_references", "references"], "refs.json")
    check(refs["references"] == entries and [list(e) for e in refs["references"]] == [list(e) for e in entries],
          f"refs.json: references {refs['references']} != {entries}")
    check(refs["total_references"] == len(entries), "refs.json: total_references")

    protos = load(folder, "experiments/protocols.json")
    expected = []
    for h in hypotheses:
        if h.get("test") or h.get("key_experiments"):
            expected.append({
                "id": f"proto_{h['id']}", "hypothesis_id": h["id"], "hypothesis_statement": h["statement"],
                "test_method": h.get("test"), "key_experiments": h.get("key_experiments", []),
                "predictions": h.get("predictions", {}), "key_assumptions": h.get("key_assumptions", []),
                "potential_confounds": h.get("metadata", {}).get("potential_confounds", []),
                "confidence": h.get("confidence", 0), "status": "proposed"})
    check(protos["protocols"] == expected and [list(p) for p in protos["protocols"]] == [list(p) for p in expected],
          f"protocols.json: {protos['protocols']} != {expected}")
    check(protos["total_protocols"] == len(expected), "protocols.json: total_protocols")

    content = ["research.vlmr", "sources/refs.json", "experiments/protocols.json"]
    digests = {}
    for rel in content:
        data = read(folder, rel)
        digests[rel] = {"sha256": sha256(data), "sha3_256": hashlib.sha3_256(data).hexdigest(), "size_bytes": len(data)}
    root = merkle([digests[r]["sha256"] for r in content])
    a, b, c = (digests[r]["sha256"] for r in content)
    check(root == sha256((sha256((a + b).encode()) + sha256((c + c).encode())).encode()), "merkle: H(H(a+b)+H(c+c))")

    sig = load(folder, "signatures/signature.json")
    keys(sig, ["version", "algorithm", "timestamp", "timestamp_unix", "investigation_id", "contributor", "content_hashes",
               "merkle_root", "signature_placeholder", "tavik_proposal"], "signature.json")
    check(sig["content_hashes"] == {os.path.basename(r): digests[r] for r in content}
          and list(sig["content_hashes"]) == ["research.vlmr", "refs.json", "protocols.json"],
          "signature.json: content_hashes")
    check(sig["merkle_root"] == root, "signature.json: merkle_root")
    check(sig["signature_placeholder"] == {
        "note": "In production, this would contain an ECDSA/Ed25519 signature", "message": root,
        "signer": sig["contributor"]["address"]}, "signature.json: signature_placeholder")
    check(sig["tavik_proposal"] == {
        "type": "research_proposal", "status": "draft",
        "findings_hash": sha256(json.dumps([f["id"] for f in findings]).encode()),
        "hypotheses_hash": sha256(json.dumps([h["id"] for h in hypotheses]).encode())}, "signature.json: tavik_proposal")
    check(isinstance(sig["timestamp_unix"], int), "signature.json: timestamp_unix")

    checksum = "".join(f"{digests[r]['sha256']}  {r}\n" for r in content) + f"\n# Merkle Root: {root}\n"
    check(read(folder, "signatures/checksum.sha256") == checksum.encode(), "checksum.sha256: not as expected")

    manifest = load(folder, "manifest.json")
    keys(manifest, ["version", "format", "schema", "generated_at", "generator", "investigation", "contributor",
                    "contents", "statistics"], "manifest.json")
    files = {}
    for top, dirs, names in os.walk(folder):
        for n in names:
            p = os.path.join(top, n)
            if n != "manifest.json" and os.path.isfile(p) and not os.path.islink(p):
                data = read(folder, os.path.relpath(p, folder))
                files[os.path.relpath(p, folder).replace(os.sep, "/")] = {"size_bytes": len(data), "sha256": sha256(data)}
    listed = {e["path"]: {"size_bytes": e["size_bytes"], "sha256": e["sha256"]} for e in manifest["contents"]["files"]}
    check(listed == files, f"manifest.json: files {sorted(listed)} != {sorted(files)}")
    check(manifest["contents"]["total_files"] == len(files), "manifest.json: total_files")
    check(manifest["contents"]["total_size_bytes"] == sum(f["size_bytes"] for f in files.values()),
          "manifest.json: total_size_bytes")
    question = snap["investigation"]["question"] if snap["investigation"] else None
    check(manifest["investigation"] == {"id": sig["investigation_id"], "question": question}, "manifest.json: investigation")
    check(manifest["contributor"] == sig["contributor"], "manifest.json: contributor")
    check(manifest["statistics"] == {
        "findings": len(findings), "hypotheses": len(hypotheses), "challenges": len(snap["challenges"]),
        "references": len({source_id(s) for f in findings for s in (f.get("sources") or [])})},
        f"manifest.json: statistics {manifest['statistics']}")


if __name__ == "__main__":
    if sys.argv[1] == "merkle":
        print(merkle(sys.argv[2:]))
        sys.exit(0)
    main(sys.argv[1])
    for f in faults:
        print(f)
    sys.exit(1 if faults else 0)
