"""A stand-in chat-completions model server on loopback that answers each agent's prompt in kind.

Usage: model_server.py <port> <mode file> [<prompt log>]

The mode file holds one word, read again for every request, so a test can change the answers while
a run goes on:

  good      every agent gets a well-formed answer; challenges are resolved with a solution
  nosolution  resolutions and syntheses leave their solution and recommendation null (a valid reply)
  focus     single-pass resolutions fail, so challenges pile up to the cap; the targeted resolution
            of focus mode then resolves them without a solution
  partial   resolution attempts come back at a middling confidence (the challenge is partly resolved)
  slow      as good, each answer a little late

Every statement is new (a counter runs through them), so records of two runs never coincide. With a
prompt log, the first 400 characters of each prompt are appended to it, one line each.
"""

import http.server
import itertools
import json
import sys
import threading
import time

counter = itertools.count(1)
lock = threading.Lock()


def serial():
    with lock:
        return next(counter)


def findings():
    return [{"statement": f"Observation {serial()} about the question holds in the data",
             "confidence": 0.85, "evidence": "a controlled study", "category": "fact"} for _ in range(2)]


def challenges(mode):
    count = 12 if mode == "focus" else 2
    return [{"statement": f"Open problem {serial()}: what decides the outcome?", "type": "knowledge",
             "priority": "high", "parent_context": "the question"} for _ in range(count)]


def resolution(mode):
    if mode == "partial":
        return {"can_resolve": False, "confidence": 0.5, "solution": None, "missing_info": "a replication"}
    if mode == "focus":
        return {"can_resolve": False, "confidence": 0.2, "solution": None}
    if mode == "nosolution":
        return {"can_resolve": True, "confidence": 0.8, "solution": None}
    return {"can_resolve": True, "confidence": 0.8, "solution": f"Answer {serial()}: the controlled study settles it"}


def targeted_synthesis(mode):
    if mode == "partial":
        return {"resolved": False, "confidence": 0.5, "solution": None}
    if mode in ("nosolution", "focus"):
        return {"resolved": True, "confidence": 0.9, "solution": None, "supporting_evidence": None}
    return {"resolved": True, "confidence": 0.9, "solution": f"Answer {serial()} from the evidence"}


def synthesis(mode):
    if mode in ("nosolution", "focus"):
        return {"established_facts": None, "overall_confidence": None, "recommendation": None}
    return {"established_facts": ["a fact"], "overall_confidence": 0.8, "recommendation": "attempt_resolution",
            "recommendation_rationale": "enough evidence"}


# The first words of each agent's prompt, and what it is answered.
ANSWERS = [
    ("Analyze the following research input", lambda m: {"assertions": ["a claim"], "quality": 0.7}),
    ("Extract SPECIFIC, DATA-DRIVEN research findings", lambda m: findings()),
    ("Extract SPECIFIC, ACTIONABLE challenges", challenges),
    ("Break down this challenge", lambda m: [{"statement": f"Part {serial()} of the problem", "specificity": "high"}
                                             for _ in range(2)]),
    ("Attempt to resolve this challenge", resolution),
    ("Synthesize the current research state", synthesis),
    ("Evaluate this research iteration", lambda m: {"quality_score": 0.6, "decision": "continue"}),
    ("Generate RIGOROUS, TESTABLE research hypotheses",
     lambda m: [{"statement": f"Hypothesis {serial()}: the effect is causal", "rationale": "the data",
                 "test": "an intervention", "confidence": 0.7}]),
    ("You are a senior scientific researcher", lambda m: {"explanation": f"Explanation {serial()} in depth"}),
    ("Generate critical questions", lambda m: [f"Question {serial()}?"]),
    ("Generate 3 SHORT search queries", lambda m: ["query one", "query two", "query three"]),
    ("SCIENTIFIC SYNTHESIS", targeted_synthesis),
]


def answer(prompt, mode):
    head = prompt.lstrip()
    for start, make in ANSWERS:
        if head.startswith(start):
            return json.dumps(make(mode))
    return "{}"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        prompt = next((m.get("content", "") for m in reversed(body.get("messages", [])) if m.get("role") == "user"),
                      "")
        with open(sys.argv[2]) as f:
            mode = f.read().strip()
        if len(sys.argv) > 3:
            with lock, open(sys.argv[3], "a") as log:
                log.write(prompt.replace("\n", " ")[:400] + "\n")
        if mode == "slow":
            time.sleep(0.3)
        self._send({"choices": [{"message": {"role": "assistant", "content": answer(prompt, mode)},
                                 "finish_reason": "stop"}]})

    def _send(self, obj):
        body = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
