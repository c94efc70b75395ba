// The kernel path of a benchmark run: its first argument, 0 for the baseline
// and 1 for AVX2, forced for the whole process and shown as the label.
#pragma once

#include <benchmark/benchmark.h>

#include "nn_kernels/nn_kernels.hpp"

namespace benchpath {

inline bool use_path(benchmark::State& st) {
    const auto path =
        st.range(0) == 0 ? duvrel::nn::KernelPath::Baseline : duvrel::nn::KernelPath::Avx2;
    if (!duvrel::nn::force_kernel_path(path)) {
        st.SkipWithError("AVX2 not supported");
        return false;
    }
    st.SetLabel(st.range(0) == 0 ? "baseline" : "avx2");
    return true;
}

} // namespace benchpath
