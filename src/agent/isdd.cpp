#include "agent/isdd.hpp"

#include "agent/bot.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"

namespace duvrel::agent {

IsddPlayer::IsddPlayer(IsddConfig config, std::unique_ptr<WorldSource> source, std::uint64_t seed,
                       Seat seat)
    : config_(std::move(config)), source_(std::move(source)), rng_(platform::Rng::from_seed(seed)),
      seat_(seat) {
    if (seat > 3) fatal("an IS-DD player needs a seat 0-3");
}

void IsddPlayer::set_early_player(std::unique_ptr<PlayMethod> early, std::uint8_t switch_at) {
    if (!early) fatal("switch_at implies an early player");
    early_ = std::move(early);
    switch_at_ = switch_at;
}

void IsddPlayer::init_deal(const GameState& position) {
    searcher_.init_deal(position, seat_, config_.soft_beliefs);
    if (source_) source_->begin(position, seat_);
    if (early_) early_->init_deal(position);
}

void IsddPlayer::observe(const GameState& before, Seat actor, std::uint8_t action) {
    searcher_.observe(before, actor, action);
    if (source_) source_->observe(before, actor, action);
    if (early_) early_->observe(before, actor, action);
}

void IsddPlayer::set_time_ms(std::uint32_t ms) {
    if (config_.time_ms) config_.time_ms = ms;
    if (early_) early_->set_time_ms(ms);
}

AgentResult<Decision> IsddPlayer::act(const GameState& position, const DealContext& ctx) {
    if (auto refusal = play_refusal(position)) return std::unexpected(std::move(*refusal));
    if (switch_at_ && position.completed_tricks() < *switch_at_) {
        if (!early_) fatal("switch_at implies an early player");
        return early_->act(position, ctx);
    }
    const platform::Instant start = platform::now();
    auto r = search::is_dd_search(config_, searcher_, position, source_.get(), rng_);
    if (!r) {
        if (!source_) fatal("search without a world source cannot fail");
        return std::unexpected(std::move(r.error()));
    }
    Decision d;
    d.candidates = std::move(r->candidates);
    d.source = "isdd";
    d.worlds = r->counts;
    d.elapsed_ms = platform::elapsed_ms(start);
    d.determinizations = r->worlds_solved;
    d.action = r->chosen;
    return d;
}

} // namespace duvrel::agent
