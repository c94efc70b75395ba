// Linked into the AFL++ fuzzers only, and compiled without instrumentation.
//
// afl-as, AFL++'s classic instrumentation, starts a fork server of its own
// (one that knows nothing of persistent mode, so the first input never
// ends) the first time instrumented code runs, unless the common symbol
// __afl_global_area_ptr already holds the coverage map. The sanitizers'
// module constructors are instrumented code that runs before main, before
// the driver starts the compiler runtime's persistent fork server. So this
// constructor, which runs after the runtime's own early constructors have
// mapped the coverage map and before any of the sanitizers' (priority 99),
// hands the map to the instrumentation.
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"

extern "C" {
extern unsigned char* __afl_area_ptr;
unsigned char* __afl_global_area_ptr;
}

namespace {
__attribute__((constructor(50))) void share_coverage_map() { __afl_global_area_ptr = __afl_area_ptr; }
} // namespace
