// CFN text as Env.from_cfn reads it: what the reader accepts is a position
// the engine can index, the text written from it reads back and writes the
// same text again, and every question the Env answers about it is asked.
#include <string>

#include "engine/cfn.hpp"
#include "engine/deal_context.hpp"
#include "harness.hpp"
#include "positions.hpp"

using namespace duvrel;
namespace cfn = engine::cfn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto read = cfn::from_cfn(fuzz::as_text({data, size}));
    if (!read) {
        fuzz::expect(!read.error().display().empty(), "a CFN error without text");
        return 0;
    }
    if (const char* field = engine::unplayable_field(*read))
        fuzz::broken(std::string("from_cfn returned a state with a bad ") + field);

    const std::string text = cfn::to_cfn(*read);
    const auto again = cfn::from_cfn(text);
    if (!again) fuzz::broken("the CFN written is refused: " + text + ": " + again.error().display());
    const std::string text2 = cfn::to_cfn(*again);
    if (text2 != text) fuzz::broken("the CFN written reads back as other text: " + text + " -> " + text2);

    // The record Env.from_cfn rebuilds: no auction, the play from the tricks.
    engine::DealContext deal;
    deal.start_deal(*read);
    const cfn::PlaySequence seq = cfn::play_sequence(*read);
    for (int i = 0; i < seq.size; ++i) deal.record_card(seq.cards[i].seat, seq.cards[i].card);
    fuzz::Input none(nullptr, 0);
    fuzz::exercise_position(*read, deal, none);
    return 0;
}
