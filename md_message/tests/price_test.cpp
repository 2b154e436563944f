/*
 * Prices split into whole, numerator and denominator fields are read back as one double and
 * printed as one line. The fixture loads a small dictionary, then creates the message that each
 * test fills, and the tests vary which parts are present. Reading and printing differ on a zero
 * denominator.
 */
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "md/md_message.h"
#include "support/environment.h"

namespace {

using MD::MD_FieldMap;
using MD::MD_Message;

// These ids must match the dictionary text written by the fixture; the unnumbered ones count on,
// so x_denom is 12 and w_denom is 52.
enum : std::uint16_t {
    x_whole = 10,
    x_num,
    x_denom,
    name = 20,
    y_num = 30,
    z_whole = 40,
    z_denom = 42,
    w_whole = 50,
    w_num,
    w_denom,
};

/// Prices X and W, whose whole part is no INT; a lone Y_NUM; Z_WHOLE without a known Z_NUM.
class Prices : public ::testing::Test {
protected:
    Prices() {
        MD_FieldMap::destroy();
        support::write_file("fields.txt",
                            "X_WHOLE 10 INT X_NUM 11 INT X_DENOM 12 INT NAME 20 STRING "
                            "Y_NUM 30 INT Z_WHOLE 40 INT Z_DENOM 42 INT "
                            "W_WHOLE 50 DOUBLE W_NUM 51 INT W_DENOM 52 INT");
        MD_FieldMap::reload_text("fields.txt");
        m_message = MD_Message::createFromPB(84);
    }
    ~Prices() override {
        // Members are destroyed only after this body, so without the reset the message would
        // outlive the dictionary.
        m_message.reset();
        MD_FieldMap::destroy();
    }

    std::string printed() const {
        std::ostringstream out;
        out << MD::PriceOutput{m_message.get()};
        return out.str();
    }

    support::WorkingFolder m_folder;
    // Initialized from m_folder, which therefore has to be declared first.
    support::ScopedVariable m_search_path{"CONFIG_PATH", m_folder.path().string()};
    std::unique_ptr<MD_Message> m_message;
};

TEST_F(Prices, TripletReadsAsOneDouble) {
    double price = -1;
    EXPECT_FALSE(m_message->getWND(x_whole, x_num, x_denom, price));
    // A failed read leaves the caller's variable untouched.
    EXPECT_EQ(price, -1);

    ASSERT_TRUE(m_message->add(x_whole, 12));
    ASSERT_TRUE(m_message->getWND(x_whole, x_num, x_denom, price));
    EXPECT_EQ(price, 12.0);

    ASSERT_TRUE(m_message->add(x_num, 25));
    ASSERT_TRUE(m_message->getWND(x_whole, x_num, x_denom, price));
    // Without a denominator the numerator counts hundredths: 12 + 25/100. With the 4 set below it
    // becomes 12 + 25/4 = 18.25.
    EXPECT_EQ(price, 12.25);

    ASSERT_TRUE(m_message->add(x_denom, 0));
    ASSERT_TRUE(m_message->getWND(x_whole, x_num, x_denom, price));
    EXPECT_TRUE(std::isinf(price));

    ASSERT_TRUE(m_message->update(x_denom, 4));
    ASSERT_TRUE(m_message->getWND(x_whole, x_num, x_denom, price));
    EXPECT_EQ(price, 18.25);
}

TEST_F(Prices, OnlyANumeratorIsEnough) {
    ASSERT_TRUE(m_message->add(x_num, 50));
    double price = -1;
    ASSERT_TRUE(m_message->getWND(x_whole, x_num, x_denom, price));
    EXPECT_EQ(price, 0.5);
}

TEST_F(Prices, PriceModeShowsATripletAsOneLine) {
    ASSERT_TRUE(m_message->add(name, "ABC"));
    ASSERT_TRUE(m_message->add(x_denom, 4));
    ASSERT_TRUE(m_message->add(x_whole, 12));
    ASSERT_TRUE(m_message->add(x_num, 1));
    EXPECT_EQ(printed(),
              "NAME                   = ABC\n"
              "X                      = 12.25\n");

    // A zero denominator prints as 0, whereas getWND returns infinity for it.
    ASSERT_TRUE(m_message->update(x_denom, 0));
    EXPECT_EQ(printed(),
              "NAME                   = ABC\n"
              "X                      = 0\n");
}

TEST_F(Prices, MissingPartsOfATripletTakeTheirDefaults) {
    ASSERT_TRUE(m_message->add(x_whole, 12));
    EXPECT_EQ(printed(), "X                      = 12\n");
}

// A lone Y_NUM and the Z_DENOM print nothing. Z_WHOLE and W_WHOLE keep their full names because
// neither forms a triplet: Z_NUM is not in the dictionary and W_WHOLE is a DOUBLE.
TEST_F(Prices, PartsWithoutAPriceArePrintedPlainlyOrNotAtAll) {
    ASSERT_TRUE(m_message->add(y_num, 3));
    ASSERT_TRUE(m_message->add(z_whole, 12));
    ASSERT_TRUE(m_message->add(z_denom, 4));
    ASSERT_TRUE(m_message->add(w_whole, 1.5));
    EXPECT_EQ(printed(),
              "Z_WHOLE                = 12\n"
              "W_WHOLE                = 1.5\n");
}

TEST_F(Prices, PrintingLeavesTheStreamAsItWas) {
    ASSERT_TRUE(m_message->add(name, "ABC"));
    std::ostringstream out;
    // The 7 must come out right-aligned and padded with spaces, which fails if the alignment or
    // fill used for the names stays set.
    out << MD::PriceOutput{m_message.get()} << std::setw(4) << 7;
    EXPECT_EQ(out.str(), "NAME                   = ABC\n   7");
}

}  // namespace
