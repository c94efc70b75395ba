"""Deals a seeded Coinche deal, prints it with its raw state bytes, then plays
it out with random legal actions through Env.step: the auction, the tricks,
the score and the CFN text of a few positions."""

import random
import sys

from _duvrel import Env

SEATS = "NESW"

seed = int(sys.argv[1]) if len(sys.argv) > 1 else 7
env = Env.deal(seed=seed)
rng = random.Random(seed)
print(f"seed {seed}")
print(env)
print("state bytes:", " ".join(f"{b:02x}" for b in env.get_state_bytes()))
print("CFN at the deal:", env.to_cfn())

# The auction: mostly passes, so that a contract is reached quickly.
print("\nauction:")
while env.phase() == 0:
    seat = env.current_player()
    legal = env.legal_actions()
    action = 0 if rng.random() < 0.6 and len(env.get_bid_history()) > 0 else rng.choice(legal[:41])
    print(f"  {SEATS[seat]}: {env.action_name(action, 0)}")
    env.step(action)

if env.is_terminal():
    print("passed out: no contract")
    sys.exit(0)
print("contract:", env.get_contract())
print("CFN at the first lead:", env.to_cfn())

print("\ntricks:")
trick = []
while not env.is_terminal():
    seat = env.current_player()
    card = rng.choice(env.legal_actions())
    trick.append(f"{SEATS[seat]} {env.card_name(card)}")
    _, reward, done, _ = env.step(card)
    if len(trick) == 4:
        print("  " + ", ".join(trick))
        trick = []
    if len(env.get_play_order()) == 16:
        print("  CFN after four tricks:", env.to_cfn())

print("\ncard points [NS, EW]:", env.get_points(), " tricks:", env.get_tricks_won())
print("deal score [NS, EW]:", env.rewards())
print("final CFN:", env.to_cfn())
