// Analyst: registered with its documentation; the playgen analyst is not
// part of this build yet.
#include "lib/classes.hpp"

namespace duvrel::lib {
namespace {

constexpr const char* ANALYST_DOC =
    "Analyst(model_path, seed=0)\n--\n\n"
    "What the playgen model *believes*, as opposed to what an agent *does*.\n\n"
    "Kept apart from Agent so that looking at what a model believes can never change\n"
    "how a bot plays. It follows the same lifecycle as an agent: init_deal, then\n"
    "observe for every action, then queries.";

Analyst analyst_new(py::Path /*model_path*/, py::Opt<std::uint64_t> /*seed*/) {
    py::runtime_error("unsupported: the playgen analyst is not available in this build");
}

} // namespace
} // namespace duvrel::lib

using namespace duvrel;

PyTypeObject* py::Class<lib::Analyst>::create() {
    py::ClassSpec spec{.name = "Analyst", .doc = lib::ANALYST_DOC};
    spec.tp_new = py::constructor<&lib::analyst_new>(lib::ANALYST_DOC);
    return py::make_class<lib::Analyst>(std::move(spec));
}
