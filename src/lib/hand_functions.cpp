// The six hand-class functions.
#include "lib/functions.hpp"

namespace duvrel::lib {
namespace {

[[noreturn]] void not_built() { py::runtime_error("unsupported: hand classes are not available in this build"); }

std::uint32_t hand_class_id(py::U8List) { not_built(); }
std::uint32_t hand_class_id_trump(py::U8List, std::uint8_t) { not_built(); }
py::Ref hand_from_class_id(std::uint32_t) { not_built(); }
py::Ref hand_from_class_id_trump(std::uint32_t) { not_built(); }
py::Ref hand_code(py::U8List, std::uint8_t, py::Opt<std::string>) { not_built(); }
py::Ref matadors(py::U8List, std::uint8_t) { not_built(); }

} // namespace

std::vector<PyMethodDef> module_functions() {
    return {
        py::function<&hand_class_id>("hand_class_id", "hand_class_id(cards)\n--\n\n"),
        py::function<&hand_class_id_trump>("hand_class_id_trump",
                                           "hand_class_id_trump(cards, trump)\n--\n\n"),
        py::function<&hand_from_class_id>("hand_from_class_id",
                                          "hand_from_class_id(class_id)\n--\n\n"),
        py::function<&hand_from_class_id_trump>("hand_from_class_id_trump",
                                                "hand_from_class_id_trump(class_id)\n--\n\n"),
        py::function<&hand_code>("hand_code", "hand_code(cards, trump, level=\"full\")\n--\n\n"),
        py::function<&matadors>("matadors", "matadors(cards, trump)\n--\n\n"),
    };
}

} // namespace duvrel::lib
