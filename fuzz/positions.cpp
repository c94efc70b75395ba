#include "positions.hpp"

#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <vector>

#include "agent/factory.hpp"
#include "belief/belief_obs.hpp"
#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/bid_eval/improved.hpp"
#include "bid/bid_obs.hpp"
#include "bid/maxi.hpp"
#include "bid/nn_bid.hpp"
#include "dd/determinize.hpp"
#include "dd/solver.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/bidding.hpp"
#include "engine/cfn.hpp"
#include "engine/scoring.hpp"
#include "nets.hpp"
#include "rule_player/heuristic.hpp"
#include "search/isdd_searcher.hpp"
#include "search/is_dd.hpp"
#include "search/rollout.hpp"

namespace duvrel::fuzz {

namespace {

using engine::CardMask;
using engine::DealContext;
using engine::GameState;
using engine::Phase;
using engine::Seat;

// The observation's view of the Env's record: the dealer is the position's.
dmc::PlayHistory history_of(const GameState& g, const DealContext& deal) {
    return {deal.played_by, deal.play_order, deal.bid_history, g.dealer};
}

// A broken promise about a position: the position is printed with it.
void expect_at(bool ok, const GameState& g, std::string_view what) {
    if (ok) return;
    std::string text(what);
    text += "\n  at ";
    text += engine::display_state(g);
    text += "\n  state bytes:";
    for (const std::uint8_t b : engine::to_bytes(g)) text += " " + std::to_string(b);
    broken(text);
}

int cards_held(const GameState& g) {
    int n = 0;
    for (const CardMask h : g.hands) n += engine::popcount(h);
    return n;
}

// The checks of the solving and searching methods: nothing out of range, no
// card held twice, no hand of more than eight.
bool searchable(const GameState& g) {
    return !engine::unplayable_field(g) && !engine::unsearchable_hands(g);
}
bool mover_holds_a_card(const GameState& g) { return g.hands[g.current_player] != 0; }

// The questions that read the position and its record and nothing else.
void ask_queries(const GameState& g, const DealContext& deal) {
    const std::uint64_t legal = engine::legal_actions(g);
    if (g.phase == Phase::Done) expect_at(legal == 0, g, "a finished deal has legal actions");
    if (g.phase == Phase::Bidding) expect_at(legal & 1, g, "passing is not legal in the auction");
    if (g.phase == Phase::Playing)
        expect_at((legal & ~std::uint64_t{g.hands[g.current_player]}) == 0, g,
               "a legal card is not in the mover's hand");
    (void)engine::final_deal_score(g);
    if (g.phase != Phase::Bidding) (void)engine::standing_belote(g, deal.played_by);
    (void)engine::deal_score_step(g, deal.played_by);
    (void)engine::display_state(g);

    std::array<float, dmc::DMC_OBS_DIM> play_obs;
    dmc::encode_dmc_obs(play_obs, g, history_of(g, deal));
    std::array<float, bid::BID_OBS_DIM> bid_obs;
    bid::encode_bid_obs(bid_obs, g, deal.bid_history);

    // Whatever the writer makes of the position, the reader reads it or
    // refuses it, and what it reads is a position the engine can index.
    const auto back = engine::cfn::from_cfn(engine::cfn::to_cfn(g));
    if (back) {
        expect_at(!engine::unplayable_field(*back), g, "from_cfn of to_cfn returned an unplayable state");
        DealContext rebuilt;
        rebuilt.start_deal(*back);
        const auto seq = engine::cfn::play_sequence(*back);
        for (int i = 0; i < seq.size; ++i) rebuilt.record_card(seq.cards[i].seat, seq.cards[i].card);
    }
}

// Env.action_bid_nn and Env.action_dmc_with_stats with small networks of
// every input width the decisions know.
void ask_networks(const GameState& g, const DealContext& deal) {
    if (g.phase == Phase::Bidding) {
        static std::vector<bid::BidNet> nets = [] {
            std::vector<bid::BidNet> v;
            for (const std::size_t d : bid::BID_OBS_DIMS)
                v.push_back(small_bid_net(static_cast<std::uint32_t>(d)));
            return v;
        }();
        const std::uint64_t legal = engine::legal_bid_mask(g);
        for (bid::BidNet& net : nets)
            for (const bool canonical : {false, true}) {
                const bid::QValueChoice c =
                    bid::nn_bid(net, canonical, g, deal.bid_history, deal.match_scores);
                expect_at((legal >> c.best_action) & 1, g, "the bid network chose an illegal bid");
            }
    }
    if (g.phase == Phase::Playing) {
        static dmc::DmcNet plain = small_dmc_net(dmc::DMC_OBS_DIM);
        static dmc::DmcNet canonical = [] {
            dmc::DmcNet n = small_dmc_net(dmc::CANONICAL_DMC_OBS_DIM);
            n.residual = true;
            return n;
        }();
        const CardMask legal = engine::legal_moves(g);
        const dmc::PlayHistory h = history_of(g, deal);
        for (dmc::DmcNet* net : {&plain, &canonical}) {
            std::array<float, dmc::DMC_OBS_DIM> obs;
            const auto buffer = std::span<float>(obs).first(dmc::dmc_buffer_floats(net->obs_dim()));
            auto decide = [&](std::span<const float> x, CardMask l) { return net->decide(x, l); };
            const bid::QValueChoice c = dmc::dmc_act(
                decide, buffer, net->obs_dim() == dmc::CANONICAL_DMC_OBS_DIM, g, h);
            if (legal) expect_at((legal >> c.best_action) & 1, g, "the DMC network chose an illegal card");
        }
    }
}

// The rule players, the random actions and rollouts, the solver methods and
// the belief deal sampler, each behind its method's checks.
void ask_players(const GameState& g, const DealContext& deal, Input& in) {
    platform::Rng rng = platform::Rng::from_seed(in.byte());

    if (g.phase == Phase::Bidding) (void)bid::maxi_bid(g);
    // The improved bidders and the hand evaluation ask no phase.
    (void)bid::improved_v2_bid(g, bid::V2_DEF_L1);
    (void)bid::improved_bid(g);
    for (Seat s = 0; s < 4; ++s) (void)bid::best_of(bid::suit_strengths(g.hands[s]));

    if (g.phase == Phase::Bidding) (void)engine::legal_bid_mask(g);
    if (g.phase == Phase::Playing) {
        const CardMask reduced = search::reduce_equivalent(g);
        expect_at((reduced & ~engine::legal_moves(g)) == 0, g, "a reduced card is not legal");
    }
    if (g.phase == Phase::Bidding || (g.phase == Phase::Playing && mover_holds_a_card(g))) {
        const std::uint64_t legal = engine::legal_actions(g);
        const std::uint8_t a = search::uniform_action(legal, rng);
        expect_at((legal >> a) & 1, g, "the random action is not legal");
    }

    if (!searchable(g)) return;
    // One table for the solves of every input: a solve reads only entries of
    // its own generation, so a used table answers as a fresh one does.
    static search::TranspositionTable table;
    if (engine::short_hand_seat(g) == 4) {
        GameState r = g;
        (void)search::random_rollout(r, rng);
        expect_at(r.phase == Phase::Done, g, "a rollout did not finish the deal");
    }
    if (g.phase == Phase::Playing && mover_holds_a_card(g)) {
        const CardMask legal = engine::legal_moves(g);
        expect_at((legal >> bid::maxi_play(g)) & 1, g, "maxi play chose an illegal card");
        expect_at((legal >> search::heuristic_card(g)) & 1, g, "the heuristic chose an illegal card");
        if (cards_held(g) <= 12) {
            const search::RootMoves root = search::solve_root_moves(g, table);
            expect_at(root.count == static_cast<unsigned>(std::popcount(legal)), g,
                   "the solver did not value every legal card");
            const engine::Points belote = engine::standing_belote(g, deal.played_by);
            for (unsigned i = 0; i < root.count; ++i) {
                const auto [c, v] = root.moves[i];
                expect_at((legal >> c) & 1, g, "the solver valued an illegal card");
                (void)search::is_dd::world_value(g, v, deal.played_by);
                (void)engine::contract_made(g.contract, engine::final_points(g, v), belote);
            }
            expect_at((legal >> search::best_move(g)) & 1, g, "the oracle chose an illegal card");
        }
    }
    // Env.solve_all_suits: four hands of one size, none empty.
    const int size = engine::popcount(g.hands[0]);
    bool same = size > 0 && size <= 3;
    for (Seat s = 1; s < 4; ++s) same = same && engine::popcount(g.hands[s]) == size;
    if (same) {
        for (engine::Suit t = 0; t < 4; ++t) {
            GameState w = GameState::from_hands(g.dealer, g.hands);
            w.phase = Phase::Playing;
            w.trick_leader = w.current_player = engine::next_seat(g.dealer);
            w.contract = {t, 8, 0, 0};
            (void)engine::final_points(w, search::solve_position(w, table));
        }
    }
    // Env.bid_belief_sample_deals with a small 108-wide network.
    if (g.phase == Phase::Bidding) {
        static belief::BeliefNet nets[2] = {small_belief_net(belief::BELIEF_OBS_108, 3),
                                            small_belief_net(belief::BELIEF_OBS_108, 4)};
        const std::uint8_t b = in.byte();
        const Seat observer = b & 3;
        belief::BeliefNet& net = nets[(b >> 2) & 1];
        std::array<float, belief::BELIEF_OBS_108> obs;
        belief::encode_belief_obs_108(obs, g, deal.bid_history, observer);
        const belief::BeliefNet::Logits logits = net.forward(obs);
        search::CardWeights w = belief::card_weights_from_logits(logits, net.num_classes(), g, observer);
        for (engine::Card c = 0; c < 32; ++c) {
            const bool own = (g.hands[observer] >> c) & 1;
            if (own)
                for (auto& row : w) row[c] = 0.0f;
            w[observer][c] = own ? 1.0f : 0.0f;
        }
        for (int i = 0; i < 2; ++i) {
            GameState d = search::determinize_weighted(g, observer, w, rng);
            if (search::sample_failed(d)) d = search::determinize_uniform(g, observer, rng);
            if (!search::sample_failed(d))
                expect_at(d.hands[observer] == g.hands[observer], g, "a sampled deal changed the observer's hand");
        }
    }
}

// Beliefs.weights(env): a seat's beliefs, built by Beliefs.replay on a deal
// of its own, asked about the position the Env holds. One observer per
// network width the play matrix feeds; the tracker, which the question
// updates, is put back after it so that every input starts alike.
void ask_beliefs(const GameState& g) {
    struct Seated {
        std::unique_ptr<search::IsddSearcher> searcher;
        Seat observer;
    };
    static std::vector<Seated> seated = [] {
        constexpr std::uint32_t widths[4][2] = {{304, 3}, {330, 4}, {380, 3}, {330, 3}};
        std::vector<Seated> v;
        platform::Rng rng = platform::Rng::from_seed(7);
        for (Seat o = 0; o < 4; ++o) {
            auto s = std::make_unique<search::IsddSearcher>();
            s->set_belief_net(small_belief_net(widths[o][0], widths[o][1]));
            GameState d = GameState::random_deal(3, rng);
            s->init_deal(d, o, o & 1);
            for (int k = 0; k < 12 + 3 * o && d.phase != Phase::Done; ++k) {
                const std::uint8_t a = search::uniform_action(engine::legal_actions(d), rng);
                s->observe(d, d.current_player, a);
                d.step(a);
            }
            v.push_back({std::move(s), o});
        }
        return v;
    }();
    for (Seated& b : seated) {
        search::IsddSearcher& s = *b.searcher;
        const std::optional<belief::CardBeliefs> saved = s.tracker();
        (void)search::belief_matrix(s, g, true, b.observer);
        s.tracker() = saved;
    }
}

// Agents built from bot specs of the cheap bots, seated at the seat to act when
// the Env is handed to them: Agent.init_deal on the position, observe before
// every step, then decide on the position reached, as the Agent methods do
// (the searching bots only on positions small enough to solve quickly).
class Agents {
  public:
    explicit Agents(const GameState& g) {
        static constexpr const char* SPECS[] = {
            "[bid]\nstrategy = maxi\n[play]\nmethod = rule\n",
            "[bid]\nstrategy = improved_v3\n[play]\nmethod = heuristic\n",
            "[bid]\nstrategy = maxi\n[play]\nmethod = oracle\noracle_iters = 30\n",
            "[bid]\nstrategy = smart\n[play]\nmethod = isdd\ndeterminizations = 2\n"
            "parallel = false\nbelief_frac = 0.5\n[worlds]\nsource = uniform\n",
            "[bid]\nstrategy = heuristic\n[play]\nmethod = oracle_dd\ntiebreak = random\n",
        };
        for (const char* spec : SPECS) {
            auto built = agent::build_agent(spec, g.current_player, g.dealer);
            if (!built) broken(std::string("a bot of the harness was not built: ") + spec);
            built->context.start_deal(g);
            built->bot->init_deal(g);
            agents_.push_back(std::move(*built));
        }
    }

    void observe(const GameState& before, std::uint8_t action) {
        if (before.phase == Phase::Done) return;
        for (agent::AgentPayload& a : agents_) {
            a.bot->observe(before, before.current_player, action);
            a.context.record(before, action);
        }
    }

    void decide(const GameState& g) {
        if (!searchable(g)) return;
        const std::uint64_t legal = engine::legal_actions(g);
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            // The rule and heuristic players and a short MCTS decide
            // anywhere; the solving searches only on a few cards.
            if (i >= 3 && g.phase == Phase::Playing && cards_held(g) > 12) continue;
            agent::AgentPayload& a = agents_[i];
            const auto d = a.bot->decide(g, a.context);
            if (d) expect_at((legal >> d->action) & 1, g, "an agent chose an illegal action");
        }
    }

  private:
    std::vector<agent::AgentPayload> agents_;
};

} // namespace

void exercise_position(GameState g, DealContext deal, Input& in) {
    ask_queries(g, deal);
    ask_networks(g, deal);
    ask_players(g, deal, in);
    ask_beliefs(g);
    Agents agents(g);
    // Env.step: codes the engine cannot represent are refused, others
    // applied whether legal or not; a finished deal takes no step.
    for (int k = 0; k < 12 && !in.empty() && g.phase != Phase::Done; ++k) {
        const std::uint8_t pick = in.byte();
        std::uint64_t legal = engine::legal_actions(g);
        std::uint8_t action;
        if ((pick & 0x80) || legal == 0) {
            action = in.byte();
        } else {
            for (int skip = (pick & 0x7F) % std::popcount(legal); skip > 0; --skip) legal &= legal - 1;
            action = static_cast<std::uint8_t>(std::countr_zero(legal));
        }
        if (g.phase == Phase::Bidding && action > engine::SURCOINCHE) continue;
        if (g.phase == Phase::Playing && action > 31) continue;
        agents.observe(g, action);
        deal.record(g, action);
        g.step(action);
        if (const char* field = engine::unplayable_field(g))
            expect_at(false, g, std::string("a step left the state with a bad ") + field);
        ask_queries(g, deal);
    }
    ask_networks(g, deal);
    ask_players(g, deal, in);
    agents.decide(g);
}

GameState fresh_auction(std::uint64_t seed) {
    platform::Rng rng = platform::Rng::from_seed(seed);
    return GameState::random_deal(static_cast<Seat>(seed & 3), rng);
}

GameState first_lead(std::uint64_t seed) {
    GameState g = fresh_auction(seed);
    for (const std::uint8_t a : {1, 0, 0, 0}) g.step(a);
    return g;
}

} // namespace duvrel::fuzz
