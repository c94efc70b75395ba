// Env.to_cfn and Env.from_cfn: a position as one line of CFN text.
#include "engine/cfn.hpp"
#include "lib/env.hpp"

namespace duvrel::lib {
namespace {

namespace cfn = engine::cfn;

std::string env_to_cfn(const Env& env) { return cfn::to_cfn(env.game); }

// Raised from the text object, so that a NUL or any other character quoted
// from the input reaches the message whole.
[[noreturn]] void raise_cfn_error(const cfn::CfnError& e) {
    const std::string text = e.display();
    py::Ref message = py::Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw py::PendingError{};
}

py::Ref env_from_cfn(std::string text) {
    const auto read = cfn::from_cfn(text);
    if (!read) raise_cfn_error(read.error());
    Env env(*read, platform::Rng::from_os());
    // The auction is not part of the notation; the play is rebuilt from the tricks.
    const cfn::PlaySequence seq = cfn::play_sequence(env.game);
    env.deal.play_order.reserve(static_cast<std::size_t>(seq.size));
    for (int i = 0; i < seq.size; ++i) env.deal.record_card(seq.cards[i].seat, seq.cards[i].card);
    return py::new_object(std::move(env));
}

} // namespace

void add_env_cfn_methods(std::vector<PyMethodDef>& t) {
    t.push_back(py::method<&env_to_cfn>(
        "to_cfn",
        "to_cfn($self)\n--\n\nConvert game state to CFN (Contrée FEN Notation) string."));
    t.push_back(py::static_method<&env_from_cfn>("Env", "from_cfn",
                                                 "from_cfn(cfn)\n--\n\nCreate an Env from a CFN string."));
}

} // namespace duvrel::lib
