import inspect
import sys

import pytest

import _duvrel

ALL = ["Env", "Agent", "Analyst", "Beliefs", "hand_class_id", "hand_class_id_trump",
       "hand_from_class_id", "hand_from_class_id_trump", "hand_code", "matadors",
       "NUM_HAND_CLASSES", "NUM_HAND_CLASSES_TRUMP", "PLAYGEN_SURFACE"]


def test_contents_in_registration_order():
    assert _duvrel.__all__ == ALL
    assert _duvrel.NUM_HAND_CLASSES == 472579
    assert _duvrel.NUM_HAND_CLASSES_TRUMP == 1820803
    assert _duvrel.PLAYGEN_SURFACE == "5425680a7e67f410"
    assert _duvrel.__doc__ == ""
    assert "InternalError" not in _duvrel.__all__


def test_internal_error_is_a_base_exception_only():
    assert _duvrel.InternalError.__bases__ == (BaseException,)


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("_duvrel")
    try:
        import _duvrel as again
        assert again is first
    finally:
        sys.modules["_duvrel"] = first


def test_signatures_and_docstrings():
    assert str(inspect.signature(_duvrel.Env)) == "()"
    assert str(inspect.signature(_duvrel.Agent)) == "(spec, seat, seed=0)"
    assert str(inspect.signature(_duvrel.Analyst)) == "(model_path, seed=0)"
    assert _duvrel.Env.__doc__.endswith("Single environment wrapping a Belote Contrée deal.")
    assert _duvrel.Agent.__doc__.startswith(
        "A seated bot, built from a bot spec (the same TOML the arena reads).")
    assert _duvrel.Analyst.__doc__.startswith(
        "What the playgen model *believes*, as opposed to what an agent *does*.")
    assert _duvrel.Beliefs.__doc__.startswith(
        "Card-location beliefs from one observer's seat: the neural belief net's")
    assert str(inspect.signature(_duvrel.Env.deal)) == "(dealer=None, seed=None)"
    assert str(inspect.signature(_duvrel.Env.deal_with_hands)) == "(dealer, hands)"
    assert str(inspect.signature(_duvrel.hand_code)) == "(cards, trump, level='full')"
    assert _duvrel.Env.phase.__doc__ == "Get current phase: 0=Bidding, 1=Playing, 2=Done."


def test_beliefs_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for Beliefs$"):
        _duvrel.Beliefs()


def test_instances_have_no_dict_or_weak_references():
    import weakref
    env = _duvrel.Env()
    with pytest.raises(AttributeError):
        env.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(env)


def test_sub_interpreter_import_is_refused(run_python):
    code = (
        "import _duvrel, _xxsubinterpreters as si\n"
        "i = si.create()\n"
        "try:\n"
        "    si.run_string(i, 'import _duvrel')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout
