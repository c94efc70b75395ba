// The Beliefs class: one observer's card-location beliefs after replaying a
// deal, from the belief network and from the card-belief tracker.
#pragma once

#include <memory>

#include "lib/frame.hpp"
#include "search/isdd_searcher.hpp"

namespace duvrel::lib {

struct Beliefs {
    std::unique_ptr<search::IsddSearcher> searcher;
    engine::Seat observer = 0;
};

} // namespace duvrel::lib

template <> struct duvrel::py::Class<duvrel::lib::Beliefs> {
    static constexpr const char* name = "Beliefs";
    static PyTypeObject* create();
};
