"""One forward pass of the two networks in NumPy float32 (matrix-vector
products through NumPy's own kernels, not the bit-exact eight-lane order), to
compare with bench/bench_nets.cpp:

    /usr/bin/python3 bench/bench_nets_numpy.py

Shapes: bid network 108 -> 256 with 2 hidden layers and a plain head of 43;
DMC network 415 -> 1024 with 3 hidden layers and a plain head of 32.
"""

import timeit

import numpy as np

F32 = np.float32
EPS = F32(1e-5)


def layer(rng, n_in, n_out):
    w = (rng.random((n_out, n_in), dtype=F32) - F32(0.5)) * F32(0.1)
    b = rng.random(n_out, dtype=F32) - F32(0.5)
    g = rng.random(n_out, dtype=F32) + F32(0.5)
    be = rng.random(n_out, dtype=F32) - F32(0.5)
    return w, b, g, be


def build(obs_dim, hidden, layers, outs, seed):
    rng = np.random.default_rng(seed)
    hidden_layers = [layer(rng, obs_dim if k == 0 else hidden, hidden) for k in range(layers)]
    head_w, head_b, _, _ = layer(rng, hidden, outs)
    obs = rng.random(obs_dim, dtype=F32)
    return hidden_layers, head_w, head_b, obs


def forward(hidden_layers, head_w, head_b, x):
    for w, b, g, be in hidden_layers:
        y = w @ x + b
        mean = y.mean()
        d = y - mean
        inv = F32(1) / np.sqrt((d * d).mean() + EPS)
        x = np.maximum(d * g * inv + be, F32(0))
    return head_w @ x + head_b


def per_call_us(net, number, repeat=7):
    hidden_layers, head_w, head_b, obs = net
    f = lambda: forward(hidden_layers, head_w, head_b, obs)  # noqa: E731
    f()
    best = min(timeit.repeat(f, number=number, repeat=repeat))
    return best / number * 1e6


if __name__ == "__main__":
    bid = build(108, 256, 2, 43, 1)
    dmc = build(415, 1024, 3, 32, 2)
    print(f"numpy {np.__version__}")
    print(f"{'bid forward (108->256, 2 layers)':<36} {per_call_us(bid, 20_000):9.1f} us")
    print(f"{'DMC forward (415->1024, 3 layers)':<36} {per_call_us(dmc, 500):9.1f} us")
