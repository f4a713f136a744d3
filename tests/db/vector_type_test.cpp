// test-labels: db
// The vector type as the store uses it: text and binary forms, casts, dimension checks,
// distances and error texts, against the database given by DATABASE_URL.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "support/test_env.hpp"

namespace {

// Runs one statement in a transaction of its own (rolled back afterwards) and returns the
// first field of the first row as text, or the database's error text.
struct Outcome {
    // Left unset only when the database refused the statement, so `has_value()` alone tells
    // success from failure. A result of SQL NULL would still count as success, with an empty
    // string here.
    std::optional<std::string> value;
    std::string error;
};

// The rollback comes from `tx` going out of scope without a commit, on the error path as well.
// That lets one connection serve many statements in turn: a failed one leaves no aborted
// transaction behind, and several cases can each create a temporary table `tv` without clashing.
Outcome run(pqxx::connection& conn, const std::string& sql) {
    pqxx::work tx(conn);
    try {
        // A string of several statements yields the result of the last one, so a case may create
        // and fill a table first and put the SELECT to be judged at the end.
        pqxx::result r = tx.exec(sql);
        // `at` throws when there is no row, and that exception is not an `sql_error`, so it leaves
        // this function. A bare INSERT expected to fail therefore breaks the test if the database
        // accepts it, instead of coming back as a value.
        return {r.at(0).at(0).c_str(), {}};
    } catch (const pqxx::sql_error& e) {
        return {std::nullopt, e.what()};
    }
}

// Sends the bytes as a binary parameter, on a connection of its own: libpqxx reports some
// rejections of binary data as protocol failures rather than SQL errors.
Outcome run_binary(const std::string& url, const std::string& sql, const std::string& bytes) {
    // Declared before `tx` because a libpqxx transaction has to end before its connection is
    // closed, and locals are destroyed in reverse order.
    pqxx::connection conn(url);
    pqxx::work tx(conn);
    try {
        // `binarystring` marks the parameter as binary, so the server hands the bytes to the
        // type's receive function and not to its text parser. The bytes may hold zeros, which is
        // why they travel as a sized string.
        pqxx::result r = tx.exec_params(sql, pqxx::binarystring(bytes));
        // The catch below names `pqxx::failure`, the base of `sql_error`, so that both kinds of
        // rejection end up as an error text.
        return {r.at(0).at(0).c_str(), {}};
    } catch (const pqxx::failure& e) {
        return {std::nullopt, e.what()};
    }
}

// Just one of `expected` and `error` is set in a case. The test looks at `expected` first and
// reads `error` only when that is null, so a case with both null would hand a null pointer to
// `find`.
struct TextCase {
    const char* sql;
    const char* expected;  // the result's text, or nullptr when an error is expected
    const char* error;     // a substring of the expected error
};

// Cases are independent of each other, since each runs in its own rolled-back transaction.
// Expected numbers are the shortest text that reads back as the same four-byte float: 123456789 is
// stored as 123456792, the nearest such float, and prints as 1.2345679e+08. In the last case 0002
// is the dimension, 0000 the zero field, 3f800000 is 1 and c0200000 is -2.5.
const TextCase kTextCases[] = {
    // Text form: spaces tolerated, shortest round-trip output.
    {"SELECT '[1,2.5,-3]'::vector::text", "[1,2.5,-3]", nullptr},
    {"SELECT '  [ 1 ,\t2.5 ,-3 ]  '::vector::text", "[1,2.5,-3]", nullptr},
    {"SELECT '[0.1,0.2,0.3]'::vector::text", "[0.1,0.2,0.3]", nullptr},
    {"SELECT '[3.0,1e-7,3.4e38,123456789]'::vector::text", "[3,1e-07,3.4e+38,1.2345679e+08]",
     nullptr},
    {"SELECT '[1,2]'::text::vector(2)::text", "[1,2]", nullptr},
    // Rejected text.
    {"SELECT '[]'::vector", nullptr, "vector must have at least 1 dimension"},
    {"SELECT '[ ]'::vector", nullptr, "vector must have at least 1 dimension"},
    {"SELECT '[1,NaN]'::vector", nullptr, "NaN not allowed in vector"},
    {"SELECT '[Infinity]'::vector", nullptr, "infinite value not allowed in vector"},
    {"SELECT '[1,-inf]'::vector", nullptr, "infinite value not allowed in vector"},
    {"SELECT '[1e39]'::vector", nullptr, "\"1e39\" is out of range for type vector"},
    {"SELECT ''::vector", nullptr, "malformed vector literal: \"\""},
    {"SELECT '1,2'::vector", nullptr, "malformed vector literal: \"1,2\""},
    {"SELECT '{1,2}'::vector", nullptr, "malformed vector literal: \"{1,2}\""},
    {"SELECT '[1,,2]'::vector", nullptr, "malformed vector literal: \"[1,,2]\""},
    {"SELECT '[1,2,]'::vector", nullptr, "malformed vector literal: \"[1,2,]\""},
    {"SELECT '[,1]'::vector", nullptr, "malformed vector literal: \"[,1]\""},
    {"SELECT '[1 2]'::vector", nullptr, "malformed vector literal: \"[1 2]\""},
    {"SELECT '[1,x]'::vector", nullptr, "malformed vector literal: \"[1,x]\""},
    {"SELECT '[1,2'::vector", nullptr, "malformed vector literal: \"[1,2\""},
    {"SELECT '[1,2]x'::vector", nullptr, "malformed vector literal: \"[1,2]x\""},
    {"SELECT '[1,null]'::vector", nullptr, "malformed vector literal"},
    {"SELECT '['::vector", nullptr, "malformed vector literal: \"[\""},
    {"SELECT '[1,'::vector", nullptr, "malformed vector literal: \"[1,\""},
    {"SELECT '[1,2,]  '::vector", nullptr, "malformed vector literal"},
    {"SELECT '[1]]'::vector", nullptr, "Junk after closing right bracket"},
    // Long input: a long number is still one element; an overlong one is out of range.
    {"SELECT ('[' || repeat('0', 100000) || '1.5]')::vector::text", "[1.5]", nullptr},
    {"SELECT ('[' || repeat('1', 100000) || ']')::vector", nullptr,
     "is out of range for type vector"},
    {"SELECT array_length(('[' || array_to_string(array_fill(0.5, ARRAY[16000]), ',') || ']')"
     "::vector::real[], 1)",
     "16000", nullptr},
    // Dimension modifier: checked on input, on cast and on assignment to a column.
    {"SELECT '[1,2]'::vector(3)", nullptr, "expected 3 dimensions, not 2"},
    {"SELECT '[1,2]'::vector::vector(3)", nullptr, "expected 3 dimensions, not 2"},
    {"SELECT '[1,2,3]'::vector::vector(3)::text", "[1,2,3]", nullptr},
    {"CREATE TEMP TABLE tv (v vector(3)); INSERT INTO tv VALUES ('[1,2]')", nullptr,
     "expected 3 dimensions, not 2"},
    {"CREATE TEMP TABLE tv (v vector(2)); INSERT INTO tv VALUES ('{1,2,3}'::real[])", nullptr,
     "expected 2 dimensions, not 3"},
    {"CREATE TEMP TABLE tv (v vector(2)); INSERT INTO tv VALUES ('{1,2}'::real[]);"
     " SELECT v::text || ' ' || format_type(atttypid, atttypmod) FROM tv, pg_attribute"
     " WHERE attrelid = 'tv'::regclass AND attname = 'v'",
     "[1,2] vector(2)", nullptr},
    {"SELECT '[1]'::vector(0)", nullptr, "dimensions for type vector must be at least 1"},
    {"SELECT '[1]'::vector(16001)", nullptr, "dimensions for type vector cannot exceed 16000"},
    {"SELECT '[1]'::vector(2147483647)", nullptr,
     "dimensions for type vector cannot exceed 16000"},
    {"SELECT '[1]'::vector(-1)", nullptr, "dimensions for type vector must be at least 1"},
    {"SELECT '[1]'::vector(1,2)", nullptr, "invalid type modifier"},
    {"SELECT array_fill(1::real, ARRAY[16001])::vector", nullptr,
     "vector cannot have more than 16000 dimensions"},
    {"SELECT ('[' || array_to_string(array_fill(1, ARRAY[16001]), ',') || ']')::vector", nullptr,
     "vector cannot have more than 16000 dimensions"},
    // Casts from and to arrays.
    {"SELECT '{1,2.5}'::real[]::vector::text", "[1,2.5]", nullptr},
    {"SELECT '{1,2.5}'::float8[]::vector::text", "[1,2.5]", nullptr},
    {"SELECT '{1,2.5}'::numeric[]::vector::text", "[1,2.5]", nullptr},
    {"SELECT '{1,2}'::int[]::vector::text", "[1,2]", nullptr},
    {"SELECT '[0.1,-2.5]'::vector::real[]::text", "{0.1,-2.5}", nullptr},
    {"SELECT ('[0.1]'::vector)::real[] = ARRAY[0.1::real]", "t", nullptr},
    {"SELECT '{1,2}'::real[]::vector(3)", nullptr, "expected 3 dimensions, not 2"},
    {"SELECT '{}'::real[]::vector", nullptr, "vector must have at least 1 dimension"},
    {"SELECT '{{1,2},{3,4}}'::real[]::vector", nullptr, "array must be 1-D"},
    {"SELECT '{{{1}}}'::int[]::vector", nullptr, "array must be 1-D"},
    {"SELECT '{1,NULL}'::real[]::vector", nullptr, "array must not contain nulls"},
    {"SELECT '{NULL}'::float8[]::vector", nullptr, "array must not contain nulls"},
    {"SELECT ARRAY[1.5, NULL]::numeric[]::vector", nullptr, "array must not contain nulls"},
    {"SELECT array_fill(1, ARRAY[16001])::vector", nullptr,
     "vector cannot have more than 16000 dimensions"},
    {"SELECT '[5:6]={1,2}'::int[]::vector::text", "[1,2]", nullptr},
    {"SELECT '{1,NaN}'::float8[]::vector", nullptr, "NaN not allowed in vector"},
    {"SELECT '{1e300}'::float8[]::vector", nullptr, "is out of range for type vector"},
    {"SELECT '{NaN}'::numeric[]::vector", nullptr, "NaN not allowed in vector"},
    // Distances need equal lengths.
    {"SELECT '[1,2]'::vector <=> '[1,2,3]'::vector", nullptr, "different vector dimensions 2 and 3"},
    {"SELECT '[1,2,3]'::vector <-> '[1,2]'::vector", nullptr, "different vector dimensions 3 and 2"},
    // Nearest first; a zero vector (NaN distance) sorts after every real distance.
    {"SELECT string_agg(n, ',' ORDER BY v <=> '[1,0]') FROM (VALUES ('zero', '[0,0]'::vector),"
     " ('away', '[-1,0]'), ('same', '[2,0]'), ('side', '[0,1]')) t(n, v)",
     "same,side,away,zero", nullptr},
    // Binary send: int16 dimension, int16 zero, big-endian float4 elements.
    {"SELECT encode(vector_send('[1,-2.5]'::vector), 'hex')", "000200003f800000c0200000", nullptr},
};

class VectorTypeTest : public ::testing::Test {};

TEST_F(VectorTypeTest, TextFormCastsAndErrorsBehaveAsTabled) {
    // The macro supplies `url`, which the rest of the test connects with.
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    pqxx::connection conn(url);
    // An ASSERT that fails ends the whole loop, so a case that errs where a value was due, or the
    // reverse, hides the cases after it. A wrong value or a wrong error text only marks the test
    // failed and the loop goes on.
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.sql);
        Outcome got = run(conn, c.sql);
        if (c.expected) {
            ASSERT_TRUE(got.value.has_value()) << "unexpected error: " << got.error;
            EXPECT_EQ(*got.value, c.expected);
        } else {
            // The streamed `*got.value` is evaluated only if the assertion fails, which is exactly
            // when a value is present.
            ASSERT_FALSE(got.value.has_value()) << "accepted, gave " << *got.value;
            // Matched as a substring because the error text may carry more than the message
            // itself, such as a severity prefix or the position in the statement.
            EXPECT_NE(got.error.find(c.error), std::string::npos)
                << "error was: " << got.error << "expected it to contain: " << c.error;
        }
    }
}

// `a` and `b` are vector literals without quotes or casts; the test adds those and puts `op`
// between them.
struct DistanceCase {
    const char* a;
    const char* op;
    const char* b;
    double expected;  // NAN for "not a number"
};

// `<=>` is the cosine distance, 1 minus dot product over the product of the lengths, and `<->` the
// Euclidean one. For [3,4] and [4,3] the dot product is 12 + 12 = 24 and both lengths are 5,
// giving 1 - 24/25. For [-1,0.5] and [2,-3.5] the differences are 3 and 4 in size, giving 5.
const DistanceCase kDistanceCases[] = {
    {"[1,0]", "<=>", "[0,1]", 1.0},                       // orthogonal
    {"[1,2]", "<=>", "[2,4]", 0.0},                       // same direction, other length
    {"[1,0]", "<=>", "[-1,0]", 2.0},                      // opposite
    {"[1,1]", "<=>", "[1,0]", 1.0 - 1.0 / std::sqrt(2.0)},
    {"[3,4]", "<=>", "[4,3]", 1.0 - 24.0 / 25.0},
    {"[1,2,3]", "<=>", "[-2,0,1]", 1.0 - 1.0 / (std::sqrt(14.0) * std::sqrt(5.0))},
    {"[0,0]", "<=>", "[1,1]", NAN},                       // a zero vector has no direction
    {"[0,0]", "<->", "[3,4]", 5.0},
    {"[1,2,3]", "<->", "[1,2,3]", 0.0},
    {"[1,1]", "<->", "[2,2]", std::sqrt(2.0)},
    {"[-1,0.5]", "<->", "[2,-3.5]", 5.0},
};

TEST_F(VectorTypeTest, DistancesMatchHandComputedValues) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    pqxx::connection conn(url);
    for (const DistanceCase& c : kDistanceCases) {
        std::string sql = std::string("SELECT '") + c.a + "'::vector " + c.op + " '" + c.b +
                          "'::vector";
        SCOPED_TRACE(sql);
        Outcome got = run(conn, sql);
        ASSERT_TRUE(got.value.has_value()) << got.error;
        double value = std::stod(*got.value == "NaN" ? "nan" : *got.value);
        // NaN needs a branch of its own: a comparison with NaN is false, so `EXPECT_NEAR` could
        // not pass even when both sides are NaN.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(value)) << "got " << *got.value;
        } else {
            EXPECT_NEAR(value, c.expected, 1e-12);
        }
    }
}

// The distances sum in float lanes; they must agree with a running total in double (the sums
// below, in SQL) on lengths around the lane and block widths, on near-parallel and opposite
// pairs where the cosine's rounding shows most, and at large magnitudes.
TEST_F(VectorTypeTest, DistancesAgreeWithADoubleLoopOnATableOfVectors) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    pqxx::connection conn(url);
    // The temporary table lives inside this transaction, so filling it and reading it back must
    // both go through `tx`. It is not committed; the table goes when `tx` is destroyed.
    pqxx::work tx(conn);
    // Must come before the table is filled: it fixes the starting point of the `random()` calls
    // there, so a failure can be repeated.
    tx.exec("SELECT setseed(0.25)");
    // kind 0: independent; 1: b is a with noise of 1e-4 of each element; 2: b is -3a;
    // 3: independent, scaled by 1e6; 4: one element 1e4 times the others.
    tx.exec(
        "CREATE TEMP TABLE pairs ON COMMIT DROP AS "
        "SELECT dim, kind, rep, a, CASE kind "
        "  WHEN 1 THEN (SELECT array_agg(x + x * ((random() - 0.5) * 2e-4)::real ORDER BY o) "
        "               FROM unnest(a) WITH ORDINALITY u(x, o)) "
        "  WHEN 2 THEN (SELECT array_agg(x * -3 ORDER BY o) FROM unnest(a) WITH ORDINALITY u(x, o)) "
        "  ELSE b END AS b "
        "FROM (SELECT dim, kind, rep, "
        "  array_agg(((random() - 0.5) * CASE WHEN kind = 3 THEN 1e6 WHEN kind = 4 AND i = 1 THEN 1e4 "
        "             ELSE 1 END)::real ORDER BY i) AS a, "
        "  array_agg(((random() - 0.3) * CASE WHEN kind = 3 THEN 1e6 ELSE 1 END)::real ORDER BY i) AS b "
        "  FROM unnest(ARRAY[1, 3, 15, 16, 17, 63, 64, 65, 100, 767, 768, 769, 1536]) dim, "
        "  generate_series(0, 4) kind, generate_series(1, 4) rep, generate_series(1, dim) i "
        "  GROUP BY dim, kind, rep) g");
    // The last two columns are the reference. `unnest(a, b)` walks both arrays in step, and one
    // factor is cast to `float8` before multiplying so that products and sums are in double from
    // the start. The reads below go by position: 0 to 2 name the pair, 3 and 4 are the operators'
    // results, 5 and 6 the reference cosine and Euclidean distances.
    pqxx::result rows = tx.exec(
        "SELECT dim, kind, rep, a::vector <=> b::vector, a::vector <-> b::vector, "
        "  1 - r.dot / sqrt(r.na * r.nb), sqrt(r.sq) "
        "FROM pairs CROSS JOIN LATERAL (SELECT sum(x::float8 * y) AS dot, sum(x::float8 * x) AS na, "
        "  sum(y::float8 * y) AS nb, sum((x::float8 - y) * (x::float8 - y)) AS sq "
        "  FROM unnest(a, b) u(x, y)) r ORDER BY dim, kind, rep");
    // 13 dimensions, 5 kinds and 4 repetitions make 260 rows. Without this check an empty or short
    // table would let the loop pass having compared little or nothing. The first factor has to
    // follow the dimension list in the statement above.
    ASSERT_EQ(rows.size(), 13u * 5u * 4u);
    for (const auto& row : rows) {
        SCOPED_TRACE("dim " + row[0].as<std::string>() + " kind " + row[1].as<std::string>() + " rep " +
                     row[2].as<std::string>());
        const double cosine = row[3].as<double>(), l2 = row[4].as<double>();
        // Rounding can push the reference slightly outside the range a cosine distance can have,
        // for example just above 2 for the opposite pairs of kind 2, so it is brought back to 0 to
        // 2.
        const double cosine_ref = std::clamp(row[5].as<double>(), 0.0, 2.0), l2_ref = row[6].as<double>();
        EXPECT_NEAR(cosine, cosine_ref, 1e-6);
        // The tolerance grows with the distance, as float rounding does: at a distance of 1e6 a
        // difference of 1 is allowed. Below 1 it stays at 1e-6, so that tiny distances do not
        // demand an impossible precision.
        EXPECT_NEAR(l2, l2_ref, 1e-6 * std::max(1.0, l2_ref));
    }
}

// The bound string is sent as text and goes through the type's text parser, unlike the parameters
// of `run_binary`. One minus the cosine distance is the similarity itself, here 24/25 = 0.96.
TEST_F(VectorTypeTest, SimilarityOfTheSceneSearchFromBoundJsonText) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    pqxx::connection conn(url);
    pqxx::work tx(conn);
    // The store binds the query vector as JSON array text (whole numbers as "3.0").
    pqxx::result r = tx.exec_params("SELECT 1 - ('[3.0,4.0]'::vector <=> $1::vector)",
                                    std::string("[4.0,3.0]"));
    EXPECT_NEAR(r.at(0).at(0).as<double>(), 24.0 / 25.0, 1e-12);
}

// Keeps the low 16 bits, high byte first: 16001 becomes 3e 81. The braces build a string of
// exactly two characters, so `be16(0)` is two zero bytes and not an empty string.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xffff); }

// `bytes` is a `std::string` because the messages contain zero bytes, at which a C string would
// end. `expected` and `error` exclude each other as in `TextCase`.
struct BinaryCase {
    const char* name;
    std::string bytes;
    const char* expected;
    const char* error;
};

TEST_F(VectorTypeTest, BinaryReceiveChecksWhatItReads) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    // Each message is a 16-bit dimension, a 16-bit field that must be 0, then four bytes per
    // element. The order of checks matters to some cases: 16001 also lacks its elements, yet the
    // limit must be reported, while 16000 is within the limit and must fail for want of data, with
    // 4 of 64000 bytes present. The dimension is signed, so ffff reads as -1.
    const BinaryCase cases[] = {
        {"two elements", be16(2) + be16(0) + be32(0x3f800000) + be32(0xc0200000), "[1,-2.5]",
         nullptr},
        {"NaN element", be16(1) + be16(0) + be32(0x7fc00000), nullptr, "NaN not allowed in vector"},
        {"infinite element", be16(1) + be16(0) + be32(0x7f800000), nullptr,
         "infinite value not allowed in vector"},
        {"no elements", be16(0) + be16(0), nullptr, "vector must have at least 1 dimension"},
        {"dimension over the limit", be16(16001) + be16(0) + be32(0x3f800000), nullptr,
         "vector cannot have more than 16000 dimensions"},
        {"dimension far past the payload", be16(16000) + be16(0) + be32(0x3f800000), nullptr,
         "insufficient data left in message"},
        {"negative dimension", be16(0xffff) + be16(0), nullptr,
         "vector must have at least 1 dimension"},
        {"unused field set", be16(1) + be16(7) + be32(0x3f800000), nullptr,
         "expected unused to be 0, not 7"},
        {"element missing", be16(2) + be16(0) + be32(0x3f800000), nullptr,
         "insufficient data left in message"},
        {"trailing bytes", be16(1) + be16(0) + be32(0x3f800000) + be16(0), nullptr,
         "incorrect binary data format"},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = run_binary(url, "SELECT $1::vector::text", c.bytes);
        if (c.expected) {
            ASSERT_TRUE(got.value.has_value()) << got.error;
            EXPECT_EQ(*got.value, c.expected);
        } else {
            ASSERT_FALSE(got.value.has_value()) << "accepted, gave " << *got.value;
            EXPECT_NE(got.error.find(c.error), std::string::npos) << "error was: " << got.error;
        }
    }
}

TEST_F(VectorTypeTest, BinaryFormRoundTripsAndKeepsTheDimensionCheck) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    // The three elements are 0.1 rounded to a float, negative zero and 2^24 = 16777216. They show
    // that the bits come back unchanged, the sign of zero included, and that the text form prints
    // them as 0.1, -0 and 1.6777216e+07.
    std::string bytes = be16(3) + be16(0) + be32(0x3dcccccd) + be32(0x80000000) + be32(0x4b800000);
    Outcome echoed = run_binary(url, "SELECT encode(vector_send($1::vector), 'hex')", bytes);
    ASSERT_TRUE(echoed.value.has_value()) << echoed.error;
    EXPECT_EQ(*echoed.value, "000300003dcccccd800000004b800000");

    Outcome text = run_binary(url, "SELECT $1::vector::text", bytes);
    ASSERT_TRUE(text.value.has_value()) << text.error;
    EXPECT_EQ(*text.value, "[0.1,-0,1.6777216e+07]");

    // The parameter arrives as a vector of three elements without a declared dimension; the cast
    // to `vector(2)` is what rejects it.
    Outcome wrong = run_binary(url, "SELECT $1::vector(2)", bytes);
    EXPECT_FALSE(wrong.value.has_value());
    EXPECT_NE(wrong.error.find("expected 2 dimensions, not 3"), std::string::npos) << wrong.error;
}

// Inside a row (as in COPY ... BINARY), the receive function is given the column's dimension
// and must check it itself: no length coercion follows.
TEST_F(VectorTypeTest, BinaryReceiveInARowChecksTheColumnDimension) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    // Makes a new connection and a new type on each call. The type is created in a transaction
    // that is not committed, so the next call can create it under the same name.
    auto receive_row = [&](const std::string& vector_bytes) {
        pqxx::connection conn(url);
        pqxx::work tx(conn);
        tx.exec("CREATE TYPE pg_temp.vector_pair AS (v vector(2))");
        // Looked up at run time because the type's number differs between databases. The row
        // carries it, and the server compares it with the type the column was declared with.
        auto oid = tx.exec("SELECT 'vector'::regtype::oid").at(0).at(0).as<unsigned>();
        // The binary form of a row is its column count, then for each column the type number, the
        // length in bytes and the data. A vector of two elements takes 2 + 2 + 8 = 12 bytes, one
        // of three takes 16.
        std::string row = be32(1) + be32(oid) + be32(static_cast<unsigned>(vector_bytes.size())) +
                          vector_bytes;
        // The set-up statements stand outside the `try`, so that a failure to create the type
        // breaks the test and is not taken for a rejected vector.
        try {
            pqxx::result r =
                tx.exec_params("SELECT ($1::pg_temp.vector_pair).v::text", pqxx::binarystring(row));
            return Outcome{r.at(0).at(0).c_str(), {}};
        } catch (const pqxx::failure& e) {
            return Outcome{std::nullopt, e.what()};
        }
    };

    // Shows that the hand-built row is well formed, so that the refusal below can be put down to
    // the dimension.
    Outcome fits = receive_row(be16(2) + be16(0) + be32(0x3f800000) + be32(0xc0200000));
    ASSERT_TRUE(fits.value.has_value()) << fits.error;
    EXPECT_EQ(*fits.value, "[1,-2.5]");

    // The length in the row matches these 16 bytes, and the vector is valid in itself; only its
    // dimension, 3 against the column's 2, is wrong.
    Outcome longer = receive_row(be16(3) + be16(0) + be32(0x3f800000) + be32(0x3f800000) +
                                 be32(0x3f800000));
    ASSERT_FALSE(longer.value.has_value()) << "accepted, gave " << *longer.value;
    EXPECT_NE(longer.error.find("expected 2 dimensions, not 3"), std::string::npos) << longer.error;
}

}  // namespace
