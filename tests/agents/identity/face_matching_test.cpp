// test-labels: agents
// The identity agent's face matching, its pure parts: cosine similarity and the matching steps
// (sort, thinning, rounds).
#include "agents/identity/face_matching.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent = quorvane::agents::identity;
using agent::Embedding;
using agent::SortDirection;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(CosineSimilarity, SumsInSinglePrecisionInIndexOrder) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float expected;
    };
    const Case cases[] = {
        {"(1,0,0,0) and (1,1,1,1) is exactly one half", {1, 0, 0, 0}, {1, 1, 1, 1}, 0.5f},
        {"a slightly longer fourth component is just below", {1, 0, 0, 0}, {1, 1, 1, 1.0001f},
         0.499987483f},
        {"identical", {0.3f, 0.4f}, {0.3f, 0.4f}, 1.0f},
        {"opposite", {1, 2}, {-1, -2}, -1.0f},
        {"unequal lengths", {1, 0, 0, 0}, {1, 0, 0}, 0.0f},
        {"both empty", {}, {}, 0.0f},
        {"a zero norm", {0, 0, 0, 0}, {1, 1, 1, 1}, 0.0f},
        // 1e8 + 1 is 1e8 in single precision, so the dot product in index order is 0; any wider
        // sum, or another order, would leave a small positive value.
        {"index order in single precision", {1e8f, 1, -1e8f}, {1, 1, 1}, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(agent::cosine_similarity(c.a, c.b), c.expected) << c.name;
    EXPECT_TRUE(std::isnan(agent::cosine_similarity({kNaN, 1}, {1, 1})));
}

// Second components tag the embeddings so the expected order can name them.
TEST(SortEmbeddings, StableByFirstComponentWithEmptiesLastAndNaNKeepingRowOrder) {
    struct Case {
        const char* name;
        std::vector<Embedding> input;
        SortDirection direction;
        std::vector<Embedding> expected;
    };
    const Case cases[] = {
        {"descending, equal components keep row order",
         {{1, 1}, {3, 2}, {1, 3}, {3, 4}}, SortDirection::Descending,
         {{3, 2}, {3, 4}, {1, 1}, {1, 3}}},
        {"ascending, equal components keep row order",
         {{1, 1}, {3, 2}, {1, 3}, {-0.0f, 4}, {0.0f, 5}}, SortDirection::Ascending,
         {{-0.0f, 4}, {0.0f, 5}, {1, 1}, {1, 3}, {3, 2}}},
        {"an empty embedding goes last, descending", {{}, {1, 1}, {2, 2}},
         SortDirection::Descending,
         {{2, 2}, {1, 1}, {}}},
        {"an empty embedding goes last, ascending", {{2, 2}, {}, {1, 1}}, SortDirection::Ascending,
         {{1, 1}, {2, 2}, {}}},
        {"a NaN first component keeps the row order", {{1, 1}, {kNaN, 2}, {3, 3}, {2, 4}},
         SortDirection::Descending, {{1, 1}, {kNaN, 2}, {3, 3}, {2, 4}}},
        {"NaN and an empty embedding together", {{}, {1, 1}, {kNaN, 2}, {3, 3}},
         SortDirection::Ascending, {{1, 1}, {kNaN, 2}, {3, 3}, {}}},
        {"only empty embeddings", {{}, {}}, SortDirection::Descending, {{}, {}}},
    };
    for (const Case& c : cases) {
        std::vector<Embedding> got = c.input;
        agent::sort_embeddings(got, c.direction);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), c.expected[i].size()) << c.name << " at " << i;
            if (got[i].empty()) continue;
            EXPECT_EQ(got[i][1], c.expected[i][1]) << c.name << " at " << i;
        }
    }
}

TEST(ThinEmbeddings, DropsOnlyNeighboursAboveNinetyNineHundredths) {
    // Pairs whose single-precision similarity is exactly 0.99, and the next float above it.
    const Embedding at_a{15, 11, 0, 0}, at_b{91, 89, 0, 0};
    const Embedding above_a{10, 65, 0, 0}, above_b{1, 90, 0, 0};
    ASSERT_EQ(agent::cosine_similarity(at_a, at_b), 0.99f);
    ASSERT_GT(agent::cosine_similarity(above_a, above_b), 0.99f);
    const Embedding other{0, 0, 1, 0};

    struct Case {
        const char* name;
        std::vector<Embedding> input;
        std::vector<Embedding> expected;
    };
    const Case cases[] = {
        {"exactly 0.99 keeps both", {at_b, at_a}, {at_b, at_a}},
        {"above 0.99 drops the later one", {above_a, above_b}, {above_a}},
        {"identical copies collapse to the first", {other, other, other}, {other}},
        {"near-duplicates apart from each other both stay", {above_a, other, above_b},
         {above_a, other, above_b}},
        {"compared with the last kept, not the last seen", {above_a, above_b, above_b, other},
         {above_a, other}},
        {"NaN and empty embeddings are never duplicates", {{kNaN, 1}, {kNaN, 1}, {}, {}},
         {{kNaN, 1}, {kNaN, 1}, {}, {}}},
        {"one embedding stays", {other}, {other}},
    };
    for (const Case& c : cases) {
        std::vector<Embedding> got = c.input;
        agent::thin_embeddings(got);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), c.expected[i].size()) << c.name << " at " << i;
            for (std::size_t k = 0; k < got[i].size(); ++k) {
                if (std::isnan(c.expected[i][k])) {
                    EXPECT_TRUE(std::isnan(got[i][k])) << c.name;
                } else {
                    EXPECT_EQ(got[i][k], c.expected[i][k]) << c.name << " at " << i;
                }
            }
        }
    }
}

TEST(PrepareTraces, TheRepresentativeIsTheFirstKeptAfterSorting) {
    agent::TraceMap traces{{1, {{0.2f, 1}, {}, {0.9f, 0}}}, {2, {{0.5f, 0.5f}}}};
    agent::prepare_traces(traces, SortDirection::Descending);
    EXPECT_EQ(traces[1].front(), (Embedding{0.9f, 0}));
    EXPECT_TRUE(traces[1].back().empty());
    agent::prepare_traces(traces, SortDirection::Ascending);
    EXPECT_EQ(traces[1].front(), (Embedding{0.2f, 1}));
    EXPECT_EQ(traces[2].size(), 1u);
}

TEST(MatchAgainstSeeds, BestOverSeedsAndKeptEmbeddingsFromHalfUp) {
    const std::vector<agent::SeedIdentity> seeds = {
        {7, "Ann", {1, 0, 0, 0}},
        {3, "Bob", {0, 1, 0, 0}},
        {9, "Bea", {0, 1, 0, 0}},  // ties with Bob, comes later
        {4, "Cid", {0, 0, 1}},     // three components: only trace 6 can match it
    };
    const agent::TraceMap traces{
        {1, {{1, 1, 1, 1}}},          // exactly 0.5 with Ann
        {2, {{1, 1, 1, 1.0001f}}},    // just below 0.5 with Ann and Bob
        {3, {{0, 2, 0, 0}}},          // Bob and Bea tie: the first seed wins
        {4, {{0, 0, 0, 1}, {0.9f, 0.1f, 0, 0}}},  // matched by its second kept embedding
        {5, {{-1, -1, 0, 0}}},        // negative with everyone
        {6, {{0, 0, 1}}},             // the same length as Cid
        {7, {{kNaN, 1, 0, 0}}},       // NaN never beats the best
        {8, {{}}},                    // empty: similarity 0
    };
    const auto by_name = agent::match_against_seeds<std::string>(traces, seeds, &agent::seed_name);
    const agent::MatchMap<std::string> expected_names{
        {1, "Ann"}, {3, "Bob"}, {4, "Ann"}, {6, "Cid"}};
    EXPECT_EQ(by_name, expected_names);
    const auto by_id = agent::match_against_seeds<std::int32_t>(traces, seeds, &agent::seed_id);
    const agent::MatchMap<std::int32_t> expected_ids{{1, 7}, {3, 3}, {4, 7}, {6, 4}};
    EXPECT_EQ(by_id, expected_ids);

    // The tie follows the seed list, not the name: with Bea first, Bea wins.
    const std::vector<agent::SeedIdentity> reordered = {seeds[2], seeds[1]};
    EXPECT_EQ((agent::match_against_seeds<std::string>({{3, {{0, 2, 0, 0}}}}, reordered,
                                                        &agent::seed_name)),
              (agent::MatchMap<std::string>{{3, "Bea"}}));
}

TEST(BuildPool, SameKeySharesOneEntryHoldingEveryKeptEmbedding) {
    const agent::TraceMap traces{{1, {{1, 0}, {0, 1}}}, {2, {{1, 1}}}, {3, {{2, 2}}}};
    const agent::MatchMap<std::string> matches{{1, "Ann"}, {2, "Ann"}, {3, "Bob"}};
    const auto pool = agent::build_pool(traces, matches);
    ASSERT_EQ(pool.size(), 2u);
    ASSERT_EQ(pool.at("Ann").size(), 3u);
    EXPECT_EQ(pool.at("Ann")[0], &traces.at(1)[0]);  // references, not copies
    EXPECT_EQ(pool.at("Ann")[2], &traces.at(2)[0]);
    EXPECT_EQ(pool.at("Bob").size(), 1u);
}

// A chain of traces in 13 dimensions: group g holds traces whose embedding is e_g + e_{g+1} +
// e_{g+2}, so neighbouring groups have similarity 2/3 and groups two apart 1/3. The seed e_0
// matches only group 0 in round 1; each later round can reach just the next group.
namespace {

agent::TraceMap chain(const std::vector<int>& group_sizes) {
    agent::TraceMap traces;
    std::int32_t next_id = 1;
    for (std::size_t g = 0; g < group_sizes.size(); ++g) {
        Embedding e(13, 0.0f);
        for (std::size_t k = g; k < g + 3 && k < e.size(); ++k) e[k] = 1.0f;
        for (int i = 0; i < group_sizes[g]; ++i) traces[next_id++] = {e};
    }
    return traces;
}

std::vector<std::string> outcomes_text(const std::vector<agent::RoundOutcome>& outcomes) {
    std::vector<std::string> out;
    for (const auto& o : outcomes) {
        out.push_back(std::to_string(o.round) + ":+" + std::to_string(o.added) + "=" +
                      std::to_string(o.matched));
    }
    return out;
}

}  // namespace

TEST(GrowMatches, RoundsStopBelowFiveAddedAndAfterRoundTen) {
    Embedding e0(13, 0.0f);
    e0[0] = 1.0f;
    const std::vector<agent::SeedIdentity> seeds = {{1, "Ann", e0}};
    struct Case {
        const char* name;
        std::vector<int> groups;
        std::vector<std::string> expected_rounds;
        std::size_t expected_matched;
    };
    const Case cases[] = {
        {"round 2 adds 5 so round 3 runs; round 3 adds 4 and ends it", {1, 5, 4, 3},
         {"2:+5=6", "3:+4=10"}, 10},
        {"a round adding exactly 5 is followed by another", {1, 5, 5, 0},
         {"2:+5=6", "3:+5=11", "4:+0=11"}, 11},
        {"round 10 is the last even when it adds 5",
         {1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
         {"2:+5=6", "3:+5=11", "4:+5=16", "5:+5=21", "6:+5=26", "7:+5=31", "8:+5=36", "9:+5=41",
          "10:+5=46"},
         46},
        {"round 1 matches nothing: round 2 runs on an empty pool and ends it", {0, 5, 5},
         {"2:+0=0"}, 0},
    };
    for (const Case& c : cases) {
        agent::TraceMap traces = chain(c.groups);
        auto matches = agent::match_against_seeds<std::string>(traces, seeds, &agent::seed_name);
        const auto outcomes = agent::grow_matches(traces, matches);
        EXPECT_EQ(outcomes_text(outcomes), c.expected_rounds) << c.name;
        EXPECT_EQ(matches.size(), c.expected_matched) << c.name;
        for (const auto& [trace, name] : matches) EXPECT_EQ(name, "Ann") << c.name;
    }
}

TEST(GrowMatches, PoolRoundsUseTheRepresentativeAndRecordTheEntryKey) {
    // Trace 3's representative (largest first component) is far from everyone; its second
    // embedding would match trace 1 but only the representative is compared in later rounds.
    agent::TraceMap traces{
        {1, {{0, 1, 0, 0}}},
        {2, {{0, 0.9f, 0.1f, 0}}},
        {3, {{0, 0, 0, 1}, {0, 1, 0, 0}}},
    };
    agent::prepare_traces(traces, SortDirection::Descending);
    agent::MatchMap<std::int32_t> matches{{1, 42}};
    const auto outcomes = agent::grow_matches(traces, matches);
    EXPECT_EQ(outcomes_text(outcomes), (std::vector<std::string>{"2:+1=2"}));
    EXPECT_EQ(matches, (agent::MatchMap<std::int32_t>{{1, 42}, {2, 42}}));
}

TEST(PercentOf, TruncatesAndNeverDividesByZero) {
    EXPECT_EQ(agent::percent_of(1, 11), 9u);
    EXPECT_EQ(agent::percent_of(2, 3), 66u);
    EXPECT_EQ(agent::percent_of(3, 3), 100u);
    EXPECT_EQ(agent::percent_of(0, 0), 0u);
}
