/*
 * Exercises a map that many threads can share and a packet buffer that owns its bytes. The map
 * tests run from the missing-key error through insert, lookup and removal on one thread to four
 * threads writing at once. The packet tests take null and negative input first, then check who
 * owns the bytes after a copy, an assignment and a move. Each test builds its own objects, so no
 * state passes between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/LockedMap_T.h"
#include "platform/Packet_T.h"

namespace {

// Cuts at every newline and always adds the text after the last one, so the result has one field
// more than there are newlines. "a\n" gives "a" and an empty field, and empty input gives one
// empty field.
std::vector<std::string> fieldsOf(const std::string& description) {
    std::vector<std::string> fields;
    std::size_t start = 0, end;
    while ((end = description.find('\n', start)) != std::string::npos) {
        fields.push_back(description.substr(start, end - start));
        start = end + 1;
    }
    fields.push_back(description.substr(start));
    return fields;
}

}  // namespace

TEST(LockedMap_T, AtThrowsKeyNotFoundAndInsertsNothing) {
    Services::LockedMap_T<std::string, int> map;
    try {
        map.at("k");
        FAIL() << "no exception";
    } catch (const Exceptions::KeyNotFound& e) {
        auto fields = fieldsOf(e.getDescription());
        ASSERT_EQ(fields.size(), 4u) << e.getDescription();
        EXPECT_EQ(fields[0], "Key not found");
        EXPECT_NE(fields[1].find("LockedMap_T.h"), std::string::npos);
        EXPECT_EQ(fields[2], "at");
        // all_of is true for an empty range, so the field must also be checked for being
        // non-empty.
        EXPECT_TRUE(!fields[3].empty() && std::all_of(fields[3].begin(), fields[3].end(), ::isdigit));
    }
    // A failed at() must not leave a default entry behind, as operator[] does below.
    EXPECT_EQ(map.size(), 0u);
    EXPECT_THROW(map.at("k"), Exceptions::HelmoException);

    EXPECT_EQ(map["k"], 0);  // operator[] inserts the default
    EXPECT_EQ(map.size(), 1u);
    map["k"] = 7;
    EXPECT_EQ(map.at("k"), 7);
    int value = 0;
    EXPECT_TRUE(map.find("k", &value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(map.find("other"));
    EXPECT_TRUE(map.take("k", &value));
    EXPECT_FALSE(map.contains("k"));
    // take() has already removed the key, so there is nothing left to erase and the count is 0.
    EXPECT_EQ(map.erase("k"), 0u);
}

TEST(LockedMap_T, OperationsFromManyThreadsKeepEveryEntry) {
    Services::LockedMap_T<unsigned long, unsigned long> map;
    std::vector<std::thread> threads;
    for (unsigned long t = 0; t < 4; ++t)
        threads.emplace_back([&map, t] {
            for (unsigned long i = 0; i < 500; ++i) {
                // Each thread keeps to its own thousand keys: thread 1 leaves 1000 to 1499 in
                // place and sets and erases 1500 to 1999. With no overlap, 4 * 500 = 2000 entries
                // must remain.
                map[t * 1000 + i] = i;
                map.set(t * 1000 + i + 500, i);
                map.erase(t * 1000 + i + 500);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(map.size(), 2000u);
    unsigned long sum = 0;
    map.forEach([&sum](unsigned long, unsigned long& v) { sum += v; });
    // Each thread leaves the values 0 to 499, which add up to 124750, so four threads give 499000.
    // A lost or mixed-up value would change the sum.
    EXPECT_EQ(sum, 4ul * (499 * 500 / 2));
    EXPECT_EQ(map.keys().front(), 0ul);
}

TEST(Packet_T, NullSourcesAndSizes) {
    Packet_T<char> empty(0, nullptr);
    EXPECT_EQ(empty.getSize(), 0);
    EXPECT_EQ(empty.getData(), nullptr);
    try {
        // A null source is refused only when there are bytes to copy; with size 0 it was accepted
        // above.
        Packet_T<char> bad(5, nullptr);
        FAIL() << "no exception";
    } catch (const Gondal::Exception& e) {
        EXPECT_EQ(e.getMessage(), "Input buffer pointing to nullptr");
    }
    EXPECT_THROW(Packet_T<char>(-1, "x"), Gondal::Exception);
    Packet_T<char> zeroed(3);
    EXPECT_EQ(std::string(zeroed.getData(), 3), std::string(3, '\0'));
}

TEST(Packet_T, CopiesOwnTheirBytesAndSelfAssignmentKeepsThem) {
    char source[] = "abc";
    Packet_T<char> packet(3, source);
    source[0] = 'x';
    EXPECT_EQ(std::string(packet.getData(), 3), "abc");

    Packet_T<char> copy(packet);
    Packet_T<char> assigned(2, "zz");
    assigned = packet;
    // Changing the source after both copies were made would show through in either of them if they
    // shared its block.
    packet.getData()[0] = 'q';
    EXPECT_EQ(std::string(copy.getData(), 3), "abc");
    EXPECT_EQ(std::string(assigned.getData(), 3), "abc");

    Packet_T<char>& same = assigned;
    assigned = same;  // would read freed bytes if the old block went first
    EXPECT_EQ(assigned.getSize(), 3);
    EXPECT_EQ(std::string(assigned.getData(), 3), "abc");

    // Assigning an empty packet must also drop the old block, back to size 0 and a null pointer.
    assigned = Packet_T<char>();
    EXPECT_EQ(assigned.getSize(), 0);
    EXPECT_EQ(assigned.getData(), nullptr);
    Packet_T<char> moved(std::move(copy));
    EXPECT_EQ(std::string(moved.getData(), 3), "abc");
}
