// What the sidecar client adds to a world server's own time, on 127.0.0.1:
// the test world server (tests/fixtures/world_server.py, a child process)
// reports through /stats how long it spent on the requests, from accepting
// the connection to sending the answer; the benchmarks report the wall time
// per request, the server's time per request and the difference (overhead_us:
// connecting, sending, reading, parsing and filtering, plus the kernel's and
// the server's accept). ParseAnswer is the client's CPU work on one answer
// alone, without a socket.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <string>

#include "bench_positions.hpp"
#include "world_server.hpp"
#include "worlds/http.hpp"
#include "worlds/sidecar.hpp"
#include "worlds/sources.hpp"

using namespace duvrel::worlds;
using std::chrono::milliseconds;

namespace {

struct Stats {
    long posts = 0;
    long post_us = 0;
};

Stats stats(const testutil::WorldServer& server) {
    const auto r = http_request(server.url(), "GET", "/stats", std::nullopt, milliseconds(5000));
    Stats s;
    if (!r) return s;
    const auto field = [&](const char* key) {
        const std::size_t at = r->find(key);
        return at == std::string::npos ? 0L : std::atol(r->c_str() + at + std::strlen(key));
    };
    s.posts = field("\"posts\": ");
    s.post_us = field("\"post_us\": ");
    return s;
}

testutil::WorldServer& server() {
    static testutil::WorldServer s({"--lifetime", "900", "--max-connections", "1000000"});
    return s;
}

const GameState& position() {
    static const GameState g = benchpos::position(0x51dec, 0, 2);
    return g;
}

// Runs `request` once per iteration and reports the per-request wall time,
// the server's time and the difference.
template <class Request> void measure(benchmark::State& state, Request&& request) {
    const Stats before = stats(server());
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(request());
    const double wall_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    const Stats after = stats(server());
    const double n = static_cast<double>(state.iterations());
    const double server_us = static_cast<double>(after.post_us - before.post_us) / n;
    state.counters["wall_us"] = wall_us / n;
    state.counters["server_us"] = server_us;
    state.counters["overhead_us"] = wall_us / n - server_us;
    if (after.posts - before.posts != static_cast<long>(state.iterations()))
        state.SkipWithError("the server did not see every request");
}

void BM_SidecarSample(benchmark::State& state) {
    const auto n = static_cast<unsigned>(state.range(0));
    auto source = SidecarSource::create(server().url(), milliseconds(10000), 0.8f);
    source->begin(position(), position().current_player);
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(1);
    measure(state, [&] {
        auto r = source->sample(position(), position().current_player, n, rng);
        if (!r || r->worlds.size() != n) state.SkipWithError("bad answer");
        return r;
    });
}
BENCHMARK(BM_SidecarSample)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The answer of 128 worlds as the client receives it, parsed and filtered.
void BM_ParseAnswer(benchmark::State& state) {
    const GameState& g = position();
    std::string body = "{\"hands\": [";
    for (int i = 0; i < 128; ++i)
        body += fmt::format("{}[{}, {}, {}, {}]", i ? ", " : "", g.hands[0], g.hands[1],
                            g.hands[2], g.hands[3]);
    body += "]}";
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                              answer.size());
    for (auto _ : state) {
        auto text = parse_http_response(bytes, "127.0.0.1:1/play_worlds");
        auto worlds = parse_hands(*text);
        benchmark::DoNotOptimize(retain_consistent_worlds(std::move(*worlds), g, g.current_player));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMicrosecond);

} // namespace
