"""Deals a seeded Coinche deal and prints it with its raw state bytes."""

import sys

import _duvrel

seed = int(sys.argv[1]) if len(sys.argv) > 1 else 7
env = _duvrel.Env.deal(seed=seed)
print(f"seed {seed}")
print(env)
print("state bytes:", " ".join(f"{b:02x}" for b in env.get_state_bytes()))
