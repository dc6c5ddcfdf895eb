// Whole answers out of the bytes a worker's pipe has given so far: every
// cut short of the end waits for more, two answers back to back come out one
// by one, and a promise past the protocol's limits is no answer at all.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cinhost/batch/WorkerProtocol.h"

namespace {

using cinhost::Message;
using cinhost::Parsed;
using cinhost::takeMessage;

template <typename T> void put(std::string &out, T value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// A message as the protocol sends it.
std::string encoded(uint64_t frame, const std::vector<std::string> &fields)
{
    std::string out;
    put(out, frame);
    put(out, (uint32_t)fields.size());
    for (const std::string &field : fields) {
        put(out, (uint32_t)field.size());
        out += field;
    }
    return out;
}

TEST(WorkerAnswer, EveryCutShortOfTheEndWaitsAndTheWholeComesOutOnce)
{
    const std::string answer = encoded(1001, {"", std::string(300, 'm')});
    const std::string next = encoded(1002, {"s.1002.cin: file is cut short", "x"});
    for (size_t cut = 0; cut < answer.size(); ++cut) {
        std::string bytes = answer.substr(0, cut);
        Message message;
        EXPECT_EQ(takeMessage(bytes, message), Parsed::Partial) << cut;
        EXPECT_EQ(bytes.size(), cut);
    }
    std::string bytes = answer + next.substr(0, 5);
    Message message;
    ASSERT_EQ(takeMessage(bytes, message), Parsed::Whole);
    EXPECT_EQ(message.frame, 1001u);
    EXPECT_EQ(message.fields, (std::vector<std::string>{"", std::string(300, 'm')}));
    EXPECT_EQ(bytes, next.substr(0, 5));
    bytes += next.substr(5);
    ASSERT_EQ(takeMessage(bytes, message), Parsed::Whole);
    EXPECT_EQ(message.frame, 1002u);
    EXPECT_EQ(message.fields[0], "s.1002.cin: file is cut short");
    EXPECT_TRUE(bytes.empty());
}

TEST(WorkerAnswer, PromisesPastTheLimitsAreRefusedAtOnce)
{
    struct Case {
        const char *what;
        uint32_t fields;
        uint32_t firstLength;
        Parsed parsed;
    };
    const Case cases[] = {
        {"a field of 1 MiB, not yet sent", 2, 1u << 20, Parsed::Partial},
        {"a field of 1 MiB and a byte", 2, (1u << 20) + 1, Parsed::Invalid},
        {"a field of 4 GiB less a byte", 2, UINT32_MAX, Parsed::Invalid},
        {"64 fields", 64, 0, Parsed::Partial},
        {"65 fields", 65, 0, Parsed::Invalid},
    };
    for (const Case &c : cases) {
        std::string bytes;
        put(bytes, (uint64_t)7);
        put(bytes, c.fields);
        put(bytes, c.firstLength);
        const std::string sent = bytes;
        Message message;
        EXPECT_EQ(takeMessage(bytes, message), c.parsed) << c.what;
        EXPECT_EQ(bytes, sent) << c.what;
    }
}

} // namespace
