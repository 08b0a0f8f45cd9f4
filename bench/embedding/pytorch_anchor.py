#!/usr/bin/env python3
"""PyTorch's time for the encoder the native one is measured against: a BERT of the same shape
(all-MiniLM-L6-v2: 6 layers, 384 dimensions, 12 heads, 1536 feed-forward, 30522 tokens) with
random float32 weights, mean pooling and L2 normalisation, under torch.inference_mode.

    pytorch_anchor.py --tokens 25 --threads 8 --batch 1 --repetitions 200

Prints one JSON object: the median seconds per call and per text.
"""
import argparse
import json
import os
import statistics
import sys
import time


# Debian's torch multiplies through OpenBLAS, whose own pool of threads (one per processor unless
# told) fights torch's OpenMP threads, and OpenMP's spinning waits stall whenever the machine has
# other tenants: these settings were PyTorch's fastest here (a sentence on 8 threads took 150-870
# ms without them). They are set before torch loads; the caller's own settings win.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

try:
    import torch
except ImportError:
    print(json.dumps({"error": "python3-torch is not installed"}))
    sys.exit(0)


class Bert(torch.nn.Module):
    def __init__(self, vocab=30522, hidden=384, layers=6, heads=12, ffn=1536, positions=512):
        super().__init__()
        self.word = torch.nn.Embedding(vocab, hidden)
        self.position = torch.nn.Embedding(positions, hidden)
        self.token_type = torch.nn.Embedding(2, hidden)
        self.norm = torch.nn.LayerNorm(hidden, eps=1e-12)
        layer = torch.nn.TransformerEncoderLayer(hidden, heads, ffn, dropout=0.0, activation="gelu",
                                                 batch_first=True, layer_norm_eps=1e-12)
        self.encoder = torch.nn.TransformerEncoder(layer, layers, enable_nested_tensor=False)

    def forward(self, ids):
        positions = torch.arange(ids.shape[1]).unsqueeze(0)
        x = self.word(ids) + self.position(positions) + self.token_type(torch.zeros_like(ids))
        x = self.encoder(self.norm(x))
        return torch.nn.functional.normalize(x.mean(dim=1), dim=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokens", type=int, required=True)
    ap.add_argument("--threads", type=int, required=True)
    ap.add_argument("--batch", type=int, default=1)
    ap.add_argument("--repetitions", type=int, default=100)
    args = ap.parse_args()
    torch.manual_seed(1)
    torch.set_num_threads(args.threads)
    model = Bert().eval()
    ids = torch.randint(5, 30522, (args.batch, args.tokens))
    times = []
    with torch.inference_mode():
        for _ in range(10):
            model(ids)
        for _ in range(args.repetitions):
            t0 = time.perf_counter()
            model(ids)
            times.append(time.perf_counter() - t0)
    median = statistics.median(times)
    print(json.dumps({"threads": args.threads, "batch": args.batch, "tokens": args.tokens,
                      "seconds": median, "seconds_per_text": median / args.batch,
                      "torch": torch.__version__}))


if __name__ == "__main__":
    main()
