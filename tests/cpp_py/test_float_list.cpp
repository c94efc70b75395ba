// py::float_list inside an embedded interpreter: every value comes back with
// its exact bits, whatever the length, and 0.0 and 1.0 are shared objects.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "lib/convert.hpp"
#include "platform/rng.hpp"

namespace {

using namespace duvrel;

// Checks the list against the floats: exact bits (NaN as NaN), and the
// shared objects of +0.0 and 1.0.
void expect_list(const std::vector<float>& data) {
    py::Ref list = py::float_list(data.data(), data.size());
    ASSERT_TRUE(PyList_Check(list.get()));
    ASSERT_EQ(PyList_Size(list.get()), static_cast<Py_ssize_t>(data.size()));
    PyObject* zero = nullptr;
    PyObject* one = nullptr;
    for (std::size_t i = 0; i < data.size(); ++i) {
        PyObject* item = PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i));
        ASSERT_TRUE(PyFloat_Check(item)) << i;
        const double d = PyFloat_AsDouble(item);
        if (std::isnan(data[i])) {
            EXPECT_TRUE(std::isnan(d)) << i;
            continue;
        }
        EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(d)),
                  std::bit_cast<std::uint32_t>(data[i]))
            << i << " of " << data.size();
        EXPECT_EQ(static_cast<double>(data[i]), d);
        if (std::bit_cast<std::uint32_t>(data[i]) == 0) {
            if (!zero) zero = item;
            EXPECT_EQ(zero, item) << i;
        } else if (data[i] == 1.0f) {
            if (!one) one = item;
            EXPECT_EQ(one, item) << i;
        }
    }
}

class FloatList : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Py_InitializeEx(0); }
};

TEST_F(FloatList, ValuesAndLengths) {
    const float special[] = {0.0f, 1.0f, -0.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                             0.32f, -1.0f, std::numeric_limits<float>::infinity(), 1e-40f};
    platform::Rng rng = platform::Rng::from_seed(1);
    for (std::size_t n : {0, 1, 3, 4, 5, 63, 64, 65, 130, 415, 1000}) {
        std::vector<float> data(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t r = rng.next_u32();
            // Mostly zeros, some of the special values, some arbitrary floats.
            if (r % 3 == 0) data[i] = special[r % std::size(special)];
            else if (r % 7 == 0) data[i] = static_cast<float>(r >> 8) * 1e-6f;
        }
        expect_list(data);
    }
}

TEST_F(FloatList, ManyDistinctValuesStayExact) {
    // Far more distinct values than any cache of recent values holds.
    std::vector<float> data(4096);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<float>(i + 1 + round * 7) / 4096.0f;
        expect_list(data);
        expect_list(data);
    }
}

} // namespace
