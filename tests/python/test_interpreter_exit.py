"""Calls that release the interpreter lock, running in daemon threads when
the interpreter exits: the interpreter ends such a thread when it takes the
lock back, and the process must still exit normally."""


import pytest

import nets
import playgen

AGENT_SETUP = ("from _duvrel import Agent; env = late(9); "
               "agent = Agent('[worlds]\\nsource = uniform', env.current_player()); "
               "agent.init_deal(env)")

# Every method that releases the lock, as (name, set-up, call): the set-up
# runs once in each thread and binds `env` (and whatever the call needs),
# then the thread makes the call in a loop. Short calls make the fault show
# every time: the threads spend their time taking the lock back, which is
# where the interpreter ends them. `late(seed)` is a deal with three tricks
# left to play; `{belief}` is the path of a belief network for the sampler,
# `{playgen}` that of a playgen model.
LOCK_RELEASING_CALLS = [
    ("Env.solve_scores", "env = late(7)", "env.solve_scores()"),
    ("Env.action_oracle_dd", "env = late(8)", "env.action_oracle_dd()"),
    ("Env.solve_all_suits",
     "env = Env.deal_with_hands(0, [[0, 9], [10, 19], [20, 29], [30, 7]])",
     "env.solve_all_suits()"),
    ("Env.bid_belief_sample_deals",
     "env = Env.deal(seed=10); env.step(0)",
     "env.bid_belief_sample_deals(1, 200, {belief!r})"),
    ("Agent.decide", AGENT_SETUP, "agent.decide(env)"),
    ("Agent.action", AGENT_SETUP, "agent.action(env)"),
    ("Analyst.marginals",
     "env = late(9); a = Analyst({playgen!r}); a.init_deal(env, 0)",
     "a.marginals(env, 32)"),
    ("Analyst.play_worlds",
     "env = late(10); a = Analyst({playgen!r}); a.init_deal(env, 1)",
     "a.play_worlds(env, 16)"),
    ("Analyst.auction_deals",
     "env = Env.deal(seed=11); a = Analyst({playgen!r}); a.init_deal(env, 2)",
     "a.auction_deals(env, 4)"),
]

THREADS = 4

SCRIPT = """\
import threading, time
from _duvrel import Analyst, Env

def late(seed):
    env = Env.deal(seed=seed)
    env.set_contract(0, 80, 0, 0)
    env.set_phase_playing()
    for _ in range(20):
        env.step(env.legal_actions()[0])
    return env

calls = [0] * {threads}

def work(i):
    {setup}
    while True:
        {call}
        calls[i] += 1

for i in range({threads}):
    threading.Thread(target=work, args=(i,), daemon=True).start()
# Every thread is in its loop before the interpreter exits; the objects left
# for the interpreter to free give the threads time to try to take the lock
# back while it finalises.
deadline = time.monotonic() + 30
while min(calls) < 2 and time.monotonic() < deadline:
    time.sleep(0.01)
garbage = [[i] for i in range(300_000)]
print("looping" if min(calls) >= 2 else "stuck")
"""


@pytest.fixture(scope="module")
def belief(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit") / "belief.bin"
    nets.write_belief_weights(path, 108, 256, 3, seed=1)
    return str(path)


@pytest.fixture(scope="module")
def playgen_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit") / "playgen.bin"
    playgen.write_model(path, 2, d=8, layers=1, heads=2, seed=1)
    return str(path)


@pytest.mark.parametrize("name,setup,call", LOCK_RELEASING_CALLS,
                         ids=[c[0] for c in LOCK_RELEASING_CALLS])
def test_exit_while_daemon_threads_are_inside_the_call(run_python, belief, playgen_model, name,
                                                       setup, call):
    paths = dict(belief=belief, playgen=playgen_model)
    code = SCRIPT.format(threads=THREADS, setup=setup.format(**paths), call=call.format(**paths))
    for _ in range(2):
        r = run_python(code, timeout=120)
        assert r.stdout.strip() == "looping", (name, r.stdout, r.stderr)
        assert r.returncode == 0, (name, r.returncode, r.stderr)
        assert "terminate" not in r.stderr, (name, r.stderr)
